// Paths: the normal form, "~" expansion, comparison, the parts of a path,
// file URLs and the Path macros. "\" in input is read as a separator.
#include "core/file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/temp_home.h"

namespace {

std::string Normalized(const std::string &path, uint32_t flags, bool *result,
                       int32_t size = 1024) {
  std::vector<char> buffer(static_cast<size_t>(size) + 16, 'X');
  memcpy(buffer.data(), path.c_str(), path.size() + 1);
  *result = Path_NormalizeEx(buffer.data(), size, flags);
  return buffer.data();
}

// ---- Normal form ------------------------------------------------------------

struct NormalizeCase {
  const char *input;
  uint32_t flags;
  const char *expected;
};

constexpr uint32_t kRemove = PATH_REMOVE_TRAILING;
constexpr uint32_t kEnsure = PATH_ENSURE_TRAILING;

const NormalizeCase kNormalizeCases[] = {
    // Dots, doubled separators and the trailing separator.
    {"/a//b/./c/../d/", kRemove, "/a/b/d"},
    {"/a//b/./c/../d/", kEnsure, "/a/b/d/"},
    {"\\a\\\\b\\.\\c\\..\\d\\", kRemove, "/a/b/d"},
    {"/a/b/", 0, "/a/b/"},
    {"/a/b", 0, "/a/b"},
    {"a/b\\", 0, "a/b/"},
    // ".." at the start of a relative path accumulates; at the root it stops.
    {"a\\..\\..\\b", kRemove, "../b"},
    {"../../a/", kEnsure, "../../a/"},
    {"a/b/../../..", kRemove, ".."},
    {"\\..\\a", kRemove, "/a"},
    {"/../../a/..", kRemove, "/"},
    // "." stays only as the first segment of a relative path.
    {".\\a", kRemove, "./a"},
    {"./a/./b", kRemove, "./a/b"},
    {"a/.", kRemove, "a"},
    {"a/.", kEnsure, "a/"},
    {"./..", kRemove, ".."},
    // A relative path that cancels out is the current folder, never the root.
    {"a/..", kRemove, "."},
    {"a/..", kEnsure, "./"},
    {"a/b/../..", 0, "./"},
    // Roots: one separator, however many are given; a lone root stays.
    {"/", kRemove, "/"},
    {"\\", kEnsure, "/"},
    {"//server/share/x", kRemove, "/server/share/x"},
    {"\\\\.\\pipe\\name", kRemove, "/pipe/name"},
    // Drive letters and colons are ordinary text here.
    {"C:\\a\\b", kRemove, "C:/a/b"},
    {"C:/", kRemove, "C:"},
    {"a:b/c", kRemove, "a:b/c"},
    // Names made of dots beyond "." and ".." are names.
    {"..../x/...", kRemove, "..../x/..."},
    {".hidden/./x", kRemove, ".hidden/x"},
    // A chosen separator, and separators kept as found (added ones native).
    {"/a/b\\c", 0x5C | kRemove, "\\a\\b\\c"},
    {"C:\\a\\b", 0x2F | kRemove, "C:/a/b"},
    {"a\\b/c", PATH_KEEP_SEPARATORS | kRemove, "a\\b/c"},
    {"\\a\\\\b", PATH_KEEP_SEPARATORS | kEnsure, "\\a\\b/"},
    {"", kEnsure, ""},
};

TEST(PathNormalize, Table) {
  for (const NormalizeCase &c : kNormalizeCases) {
    bool result = false;
    EXPECT_EQ(Normalized(c.input, c.flags, &result), c.expected)
        << "input " << c.input << " flags " << std::hex << c.flags;
    EXPECT_TRUE(result) << c.input;
  }
}

TEST(PathNormalize, FullBufferRefusesTrailingSeparator) {
  // 1023 characters fill a 1024-byte buffer: no room for the separator.
  std::string path = "/" + std::string(1022, 'a');
  bool result = true;
  EXPECT_EQ(Normalized(path, kEnsure, &result, 1024), path);
  EXPECT_FALSE(result);
  // With one byte more it fits.
  EXPECT_EQ(Normalized(path, kEnsure, &result, 1025), path + "/");
  EXPECT_TRUE(result);
}

TEST(PathNormalize, GrowthBeyondBufferIsRefused) {
  // "..": the trailing separator of flags 0 would need a fourth byte.
  bool result = true;
  EXPECT_EQ(Normalized("..", 0, &result, 3), "..");
  EXPECT_FALSE(result);
}

TEST(PathNormalize, BadSizesFail) {
  char path[8] = "/a//b";
  EXPECT_FALSE(Path_NormalizeEx(path, 1, 0));
  EXPECT_FALSE(Path_NormalizeEx(path, 0, 0));
  EXPECT_STREQ(path, "/a//b");
  // Not terminated within the size the caller gives.
  EXPECT_FALSE(Path_NormalizeEx(path, 4, 0));
  EXPECT_STREQ(path, "/a//b");
}

TEST(PathNormalize, NormalizeChoosesTrailingSeparator) {
  char path[64] = "\\x\\y\\";
  EXPECT_TRUE(Path_Normalize(path, sizeof(path), false));
  EXPECT_STREQ(path, "/x/y");
  EXPECT_TRUE(Path_Normalize(path, sizeof(path), true));
  EXPECT_STREQ(path, "/x/y/");
}

// ---- Expansion ----------------------------------------------------------------

TEST(PathExpand, HomeAndNormalForm) {
  TempHome home;
  const std::string h = home.path();
  struct {
    const char *input;
    std::string expected;
  } const cases[] = {
      {"~", h},
      {"~/", h + "/"},
      {"~/a/b/", h + "/a/b/"},
      {"~\\a\\..\\b", h + "/b"},
      {"~/a//b/.", h + "/a/b"},
      {"/x//y/", "/x/y/"},
      {"rel\\x", "rel/x"},
      {"", ""},
  };
  for (const auto &c : cases) {
    char out[1024];
    EXPECT_TRUE(Path_Expand(c.input, out, sizeof(out))) << c.input;
    EXPECT_EQ(std::string(out), c.expected) << c.input;
  }
}

TEST(PathExpand, InPlace) {
  TempHome home;
  char path[1024] = "~/in//place";
  EXPECT_TRUE(Path_Expand(path, path, sizeof(path)));
  EXPECT_EQ(std::string(path), home.path() + "/in/place");
}

TEST(PathExpand, ResultThatDoesNotFitFails) {
  TempHome home;
  // The home folder plus "/abc" needs strlen(home) + 5 bytes.
  std::string expected = home.path() + "/abc";
  std::vector<char> out(expected.size() + 1);
  EXPECT_TRUE(Path_Expand("~/abc", out.data(), static_cast<int32_t>(out.size())));
  EXPECT_EQ(std::string(out.data()), expected);
  out.assign(expected.size(), 'X');
  EXPECT_FALSE(Path_Expand("~/abc", out.data(), static_cast<int32_t>(out.size())));
  EXPECT_STREQ(out.data(), "");
  // Without "~" the same rule holds.
  char small[4] = "XXX";
  EXPECT_FALSE(Path_Expand("/abcdef", small, sizeof(small)));
  EXPECT_STREQ(small, "");
  // One byte short of the terminator is a failure too.
  char exact[4];
  EXPECT_FALSE(Path_Expand("/ab/", exact, 4));
  EXPECT_STREQ(exact, "");
}

// ---- Comparison -----------------------------------------------------------------

TEST(PathCompare, Table) {
  TempHome home;
  const std::string h = home.path();
  struct {
    std::string a;
    std::string b;
    int32_t length;
    bool expand;
    bool ignore_case;
    bool expected;
  } const cases[] = {
      {"/a/b", "\\a\\b", -1, false, false, true},
      {"/A/b", "/a/b", -1, false, false, false},
      {"/A/b", "/a/b", -1, false, true, true},
      {"/a/bc", "/a/bd", 4, false, false, true},
      {"/a/bc", "/a/bd", 5, false, false, false},
      {"/a", "/a/b", -1, false, false, false},
      {"/a", "/a", 10, false, false, true},
      {"~/x", h + "/x", -1, true, false, true},
      {h + "\\x", "~/x", -1, true, false, true},
      {"~/x", h + "/x", -1, false, false, false},
      {"~/x", "~\\x", -1, true, false, true},
      {"~/x", h + "/y", -1, true, false, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Path_Compare(c.a.c_str(), c.b.c_str(), c.length, c.expand, c.ignore_case),
              c.expected)
        << c.a << " vs " << c.b << " length " << c.length;
  }
}

TEST(PathCompare, StartsWith) {
  TempHome home;
  const std::string h = home.path();
  struct {
    std::string path;
    std::string prefix;
    bool ignore_case;
    bool expected;
  } const cases[] = {
      {"/Users/Me/x", "\\users\\me", true, true},
      {"/Users/Me/x", "\\users\\me", false, false},
      {"/Users/Me/x", "/Users/Me/x/y", false, false},
      {h + "/docs/a", "~/docs", false, true},
      {"~/docs/a", h + "/docs", false, true},
      {"~/docs/a", "~/docs", false, true},
      {"~/docs", h + "/other", false, false},
      {"/any", "", false, true},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Path_StartsWith(c.path.c_str(), c.prefix.c_str(), c.ignore_case), c.expected)
        << c.path << " prefix " << c.prefix;
  }
}

TEST(PathCompare, IsAbsolute) {
  EXPECT_TRUE(Path_IsAbsolute("/x"));
  EXPECT_TRUE(Path_IsAbsolute("\\x"));
  EXPECT_FALSE(Path_IsAbsolute("x/y"));
  EXPECT_FALSE(Path_IsAbsolute("C:\\x"));
  EXPECT_FALSE(Path_IsAbsolute("~/x"));
  EXPECT_FALSE(Path_IsAbsolute(""));
}

// ---- Parts -------------------------------------------------------------------------

struct PartsCase {
  const char *path;
  const char *name;
  const char *extension_with_dot;
  const char *name_without_extension;
  const char *directory;
};

const PartsCase kPartsCases[] = {
    {"/d/file.tar.gz", "file.tar.gz", ".gz", "file.tar", "/d/"},
    {"\\d\\file.tar.gz", "file.tar.gz", ".gz", "file.tar", "\\d\\"},
    {"dir.d\\file", "file", "", "file", "dir.d\\"},
    {"/a/b/", "", "", "", "/a/b/"},
    {"/a/name.", "name.", "", "name.", "/a/"},
    {".profile", ".profile", ".profile", "", ""},
    {"/x/a:b.txt", "a:b.txt", ".txt", "a:b", "/x/"},
    {"plain", "plain", "", "plain", ""},
    {"", "", "", "", ""},
};

TEST(PathParts, Table) {
  for (const PartsCase &c : kPartsCases) {
    char out[256];
    bool has_name = c.name[0] != '\0';
    EXPECT_EQ(Path_GetName(c.path, out, sizeof(out)), has_name) << c.path;
    EXPECT_STREQ(out, c.name) << c.path;

    EXPECT_TRUE(Path_GetExtension(c.path, true, out, sizeof(out))) << c.path;
    EXPECT_STREQ(out, c.extension_with_dot) << c.path;
    const char *without_dot = c.extension_with_dot[0] != '\0' ? c.extension_with_dot + 1 : "";
    EXPECT_TRUE(Path_GetExtension(c.path, false, out, sizeof(out))) << c.path;
    EXPECT_STREQ(out, without_dot) << c.path;

    EXPECT_EQ(Path_GetNameWithoutExtension(c.path, out, sizeof(out)), has_name) << c.path;
    EXPECT_STREQ(out, c.name_without_extension) << c.path;

    EXPECT_TRUE(Path_GetDirectory(c.path, out, sizeof(out))) << c.path;
    EXPECT_STREQ(out, c.directory) << c.path;

    const char *position = nullptr;
    EXPECT_EQ(Path_FindExtension(c.path, true, &position), c.extension_with_dot[0] != '\0');
    if (c.extension_with_dot[0] == '\0') {
      EXPECT_EQ(position, nullptr) << c.path;
    }
  }
}

TEST(PathParts, InPlaceEdits) {
  struct {
    const char *path;
    bool (*edit)(char *);
    bool expected;
    const char *result;
  } const cases[] = {
      {"/a/b.txt", Path_RemoveName, true, "/a/"},
      {"/a/", Path_RemoveName, false, "/a/"},
      {"a\\b", Path_RemoveName, true, "a\\"},
      {"/a/b.txt", Path_RemoveDirectory, true, "b.txt"},
      {"/a/", Path_RemoveDirectory, false, "/a/"},
      {"/a/b.tar.gz", Path_RemoveExtension, true, "/a/b.tar"},
      {"/a.b/c", Path_RemoveExtension, false, "/a.b/c"},
      {"/a/c.", Path_RemoveExtension, false, "/a/c."},
  };
  for (const auto &c : cases) {
    char path[64];
    strcpy(path, c.path);
    EXPECT_EQ(c.edit(path), c.expected) << c.path;
    EXPECT_STREQ(path, c.result) << c.path;
  }
}

TEST(PathParts, ResultsThatDoNotFitFail) {
  char out[4] = "XXX";
  EXPECT_FALSE(Path_GetName("/d/file.txt", out, sizeof(out)));
  EXPECT_STREQ(out, "");
  strcpy(out, "XXX");
  EXPECT_FALSE(Path_GetDirectory("/dir/file", out, sizeof(out)));
  EXPECT_STREQ(out, "");
  strcpy(out, "XXX");
  EXPECT_FALSE(Path_GetExtension("/d/f.long", false, out, sizeof(out)));
  EXPECT_STREQ(out, "");
  strcpy(out, "XXX");
  EXPECT_FALSE(Path_GetNameWithoutExtension("/d/title.x", out, sizeof(out)));
  EXPECT_STREQ(out, "");
  // Exactly fitting results are whole.
  EXPECT_TRUE(Path_GetName("/d/abc", out, sizeof(out)));
  EXPECT_STREQ(out, "abc");
}

TEST(PathPartsDeathTest, NullArgumentsAbort) {
  char out[16];
  EXPECT_DEATH(Path_GetName(nullptr, out, sizeof(out)), "Pointer is NULL");
  EXPECT_DEATH(Path_GetDirectory("/a", nullptr, 16), "Pointer is NULL");
  EXPECT_DEATH(Path_NormalizeEx(nullptr, 16, 0), "Pointer is NULL");
  EXPECT_DEATH(Path_Expand(nullptr, out, sizeof(out)), "Pointer is NULL");
  EXPECT_DEATH(Path_FromFileUrl("file:///x", nullptr, 16), "Pointer is NULL");
}

// ---- File URLs -----------------------------------------------------------------------

TEST(PathFileUrl, ToUrlTable) {
  struct {
    const char *path;
    const char *url;
  } const cases[] = {
      {"/x/y", "file:///x/y"},
      {"\\x\\y", "file:///x/y"},
      {"/a/./b/../c/", "file:///a/c/"},
      {"//server/share", "file:///server/share"},
      {"/a b/#1?%", "file:///a%20b/%231%3F%25"},
      {"/\xC3\xA9t\xC3\xA9", "file:///%C3%A9t%C3%A9"},
      {"/keep-._~!$&'()*+,;=:@", "file:///keep-._~!$&'()*+,;=:@"},
      {"/[x]\"<>^`{|}", "file:///%5Bx%5D%22%3C%3E%5E%60%7B%7C%7D"},
  };
  for (const auto &c : cases) {
    char out[256];
    EXPECT_TRUE(Path_ToFileUrl(c.path, out, sizeof(out))) << c.path;
    EXPECT_STREQ(out, c.url) << c.path;
  }
}

TEST(PathFileUrl, RelativePathUsesCurrentFolder) {
  TempHome home;
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof(saved)), nullptr);
  ASSERT_EQ(chdir(home.path().c_str()), 0);
  char out[1024];
  bool ok = Path_ToFileUrl("x\\y z", out, sizeof(out));
  ASSERT_EQ(chdir(saved), 0);
  EXPECT_TRUE(ok);
  EXPECT_EQ(std::string(out), "file://" + home.path() + "/x/y%20z");
}

TEST(PathFileUrl, FromUrlTable) {
  struct {
    const char *url;
    bool ok;
    const char *path;
  } const cases[] = {
      {"file:///x/y", true, "/x/y"},
      {"file:///C:/x", true, "/C:/x"},
      {"file:////x", true, "/x"},
      {"file://localhost/x", true, "/x"},
      {"file://LocalHost/x", true, "/x"},
      {"file://127.0.0.1/x", true, "/x"},
      {"file:///a%20b/%231%3f", true, "/a b/#1?"},
      {"file:///a/b?q=1#frag", true, "/a/b"},
      {"file:///a/b#frag", true, "/a/b"},
      {"file:///a%zz%4", true, "/a%zz%4"},
      {"file:///a\\b", true, "/a/b"},
      {"file:./rel/x%20y", true, "./rel/x y"},
      // Remote hosts, other schemes and malformed texts.
      {"file://server/share/x", false, ""},
      {"file://localhost", false, ""},
      {"FILE:///x", false, ""},
      {"file:/x", false, ""},
      {"file://", false, ""},
      {"http://x/y", false, ""},
      {"file:///a%00b", false, ""},
  };
  for (const auto &c : cases) {
    char out[256] = "junk";
    EXPECT_EQ(Path_FromFileUrl(c.url, out, sizeof(out)), c.ok) << c.url;
    EXPECT_STREQ(out, c.path) << c.url;
  }
}

TEST(PathFileUrl, RoundTrip) {
  const char *paths[] = {"/plain/file.txt", "/with space/and%percent", "/q?/h#/\xE2\x82\xAC",
                         "/a/b/"};
  for (const char *path : paths) {
    char url[512];
    char back[512];
    ASSERT_TRUE(Path_ToFileUrl(path, url, sizeof(url))) << path;
    ASSERT_TRUE(Path_FromFileUrl(url, back, sizeof(back))) << url;
    EXPECT_STREQ(back, path);
  }
}

TEST(PathFileUrl, ResultsThatDoNotFitFail) {
  char out[12] = "junk";
  EXPECT_FALSE(Path_ToFileUrl("/abcdef", out, sizeof(out)));
  EXPECT_STREQ(out, "");
  EXPECT_TRUE(Path_ToFileUrl("/abc", out, sizeof(out)));
  EXPECT_STREQ(out, "file:///abc");
  char path[5] = "junk";
  EXPECT_FALSE(Path_FromFileUrl("file:///abcd", path, sizeof(path)));
  EXPECT_STREQ(path, "");
}

// ---- Macros ------------------------------------------------------------------------------

TEST(PathMacro, Table) {
  struct {
    const char *name;
    const char *arguments; // NULL: none
    bool handled;
    const char *result;
  } const cases[] = {
      {"PathSlash", nullptr, true, "/"},
      {"pathslash", nullptr, true, "/"},
      {"PathParse", "title,C:\\d\\file.tar.gz", true, "file.tar"},
      {"PathParse", "dir,/d/file.tar.gz", true, "/d/"},
      {"PathParse", "directory,/d/file.tar.gz", true, "/d/"},
      {"PathParse", "name,/d/file.tar.gz", true, "file.tar.gz"},
      {"PathParse", "filename,/d/file.tar.gz", true, "file.tar.gz"},
      {"PathParse", "nameWithoutExtension,/d/file.tar.gz", true, "file.tar"},
      {"PathParse", "FILENAMEWITHOUTEXTENSION,/d/file.tar.gz", true, "file.tar"},
      {"PathParse", "extension,/d/file.tar.gz", true, "gz"},
      {"PathParse", "extensionWithDot,/d/file.tar.gz", true, ".gz"},
      {"PathParse", "name,/d/a,b.txt", true, "a,b.txt"},
      {"PathParse", "bogus,/d/file", true, ""},
      {"PathParse", "/d/file", true, ""},
      {"PathParse", nullptr, false, ""},
      {"PathFix", "/a//b", true, "/a/b/"},
      {"PathFix", "C:\\a\\b,0", true, "C:/a/b"},
      {"PathFix", "/a/b/,false", true, "/a/b"},
      {"PathFix", "/a/b,off", true, "/a/b"},
      {"PathFix", "/a/b,yes", true, "/a/b/"},
      {"PathJoin", "C:\\a,b\\,c", true, "C:/a/b/c"},
      {"PathJoin", "/a,b,c/", true, "/a/b/c/"},
      {"PathJoin", "/a/,/b", true, "/a/b"},
      {"PathJoin", "/a,,b", true, "/a/b"},
      {"PathJoin", "/a,../b", true, "/b"},
      {"PathJoin", "", true, ""},
      {"PathJoin", nullptr, false, ""},
      {"PathToUrl", "/x y", true, "file:///x%20y"},
      {"PathFromUrl", "file:///x%20y", true, "/x y"},
      {"PathFromUrl", "http://x/y", true, ""},
      {"PathUnknown", "x", false, ""},
  };
  for (const auto &c : cases) {
    char out[8140] = "junk";
    EXPECT_EQ(Path_MacroFunction(c.name, c.arguments, out, sizeof(out)), c.handled)
        << c.name << ":" << (c.arguments != nullptr ? c.arguments : "(none)");
    EXPECT_STREQ(out, c.result) << c.name << ":" << (c.arguments != nullptr ? c.arguments : "");
  }
}

TEST(PathMacro, JoinAndFixThatDoNotFitLeaveNothing) {
  char out[10] = "junk";
  // "/abc/def/ghi" needs 13 bytes.
  EXPECT_TRUE(Path_MacroFunction("PathJoin", "/abc,def,ghi", out, sizeof(out)));
  EXPECT_STREQ(out, "");
  EXPECT_TRUE(Path_MacroFunction("PathJoin", "/abc,def", out, sizeof(out)));
  EXPECT_STREQ(out, "/abc/def");
  // The trailing separator ensured by PathFix must fit too.
  EXPECT_TRUE(Path_MacroFunction("PathFix", "/abcdefgh", out, sizeof(out)));
  EXPECT_STREQ(out, "");
  EXPECT_TRUE(Path_MacroFunction("PathFix", "/abcdefg", out, sizeof(out)));
  EXPECT_STREQ(out, "/abcdefg/");
}

TEST(PathMacro, OverlongJoinFieldLeavesNothing) {
  char out[8140];
  std::string fields = "/a," + std::string(1024, 'x') + ",b";
  EXPECT_TRUE(Path_MacroFunction("PathJoin", fields.c_str(), out, sizeof(out)));
  EXPECT_STREQ(out, "");
  fields = "/a," + std::string(1023, 'x') + ",b";
  EXPECT_TRUE(Path_MacroFunction("PathJoin", fields.c_str(), out, sizeof(out)));
  EXPECT_EQ(std::string(out), "/a/" + std::string(1023, 'x') + "/b");
}

} // namespace

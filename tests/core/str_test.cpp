// String helpers: bounded copies and their cut reports, comparison, search,
// wildcards, editing, fields, conversions (booleans, versions, hex, IPv4),
// random text and ids, and the core option table.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/str.h"

namespace {

// ---- Copying and appending ----------------------------------------------------

TEST(StringCopy, ResultReportsTheCut) {
  const struct {
    const char *src;
    int32_t size;
    const char *expected;
    int32_t result;
  } cases[] = {
      {"abcd", 4, "abc", 4},  // result >= size: cut
      {"abc", 4, "abc", 3},
      {"", 4, "", 0},
      {"abc", 1, "", 1},
      {"abcdef", 2, "a", 2},
  };
  for (const auto &c : cases) {
    char buffer[16];
    std::memset(buffer, 'q', sizeof(buffer));
    EXPECT_EQ(String_Copy(buffer, c.src, c.size), c.result) << c.src << " / " << c.size;
    EXPECT_STREQ(buffer, c.expected);
  }
  char untouched[4] = {'q', 'q', 'q', 0};
  EXPECT_EQ(String_Copy(untouched, "abc", 0), 0);
  EXPECT_EQ(String_Copy(untouched, "abc", -5), 0);
  EXPECT_STREQ(untouched, "qqq");

  char same[8] = "abcdefg";
  EXPECT_EQ(String_Copy(same, same, 4), 3);  // the same buffer is only terminated
  EXPECT_STREQ(same, "abc");
}

TEST(StringCopy, Append) {
  char buffer[8] = "ab";
  EXPECT_EQ(String_Append(buffer, "cd", sizeof(buffer)), 2);
  EXPECT_STREQ(buffer, "abcd");
  // Room is 4: three bytes fit, the result 4 says the rest was cut.
  EXPECT_EQ(String_Append(buffer, "efghij", sizeof(buffer)), 4);
  EXPECT_STREQ(buffer, "abcdefg");
  EXPECT_EQ(String_Append(buffer, "", sizeof(buffer)), 0);
  EXPECT_GE(String_Append(buffer, "x", sizeof(buffer)), 1);  // full buffer: cut at once
  EXPECT_STREQ(buffer, "abcdefg");
}

TEST(StringCopy, BoundedForms) {
  char buffer[8];
  EXPECT_EQ(String_CopyN(buffer, sizeof(buffer), "abcdef", 3), 3);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(String_CopyN(buffer, sizeof(buffer), "ab", 5), 2);  // stops at the NUL
  EXPECT_STREQ(buffer, "ab");
  EXPECT_EQ(String_CopyN(buffer, 4, "abcdef", 10), 3);
  EXPECT_STREQ(buffer, "abc");

  EXPECT_EQ(String_CopyUntilAny(buffer, "key=value;x", "=;", sizeof(buffer)), 3);
  EXPECT_STREQ(buffer, "key");
  EXPECT_EQ(String_CopyUntilAny(buffer, "no stops", "=;", sizeof(buffer)), 7);
  EXPECT_STREQ(buffer, "no stop");
  EXPECT_EQ(String_CopyUntilAny(buffer, "abc", "", sizeof(buffer)), 3);

  char visible[32];
  EXPECT_EQ(String_CopyVisible(visible, " a\tb\r\nc \x7F\xC3\xA9~!"), 5);
  EXPECT_STREQ(visible, "abc~!");
  char in_place[] = "x y z";
  String_CopyVisible(in_place, in_place);
  EXPECT_STREQ(in_place, "xyz");
}

TEST(StringCopy, DuplicateAndFree) {
  char *copy = nullptr;
  ASSERT_TRUE(String_Duplicate("some text", &copy));
  EXPECT_STREQ(copy, "some text");
  EXPECT_TRUE(String_Free(&copy));
  EXPECT_EQ(copy, nullptr);
  EXPECT_TRUE(String_Free(&copy));  // NULL is allowed

  ASSERT_TRUE(String_DuplicateN("abcdef", 4, &copy));
  EXPECT_STREQ(copy, "abc");
  String_Free(&copy);
  EXPECT_FALSE(String_DuplicateN("abc", 0, &copy));
  EXPECT_EQ(copy, nullptr);
  ASSERT_TRUE(String_Duplicate("", &copy));
  EXPECT_STREQ(copy, "");
  String_Free(&copy);
}

// ---- Comparison -----------------------------------------------------------------

TEST(StringCompare, EqualityAndOrder) {
  EXPECT_TRUE(String_Equals("abc", "abc"));
  EXPECT_FALSE(String_Equals("abc", "ABC"));
  EXPECT_TRUE(String_EqualsIgnoreCase("Debug", "dEBUG"));
  EXPECT_FALSE(String_EqualsIgnoreCase("debug", "debugx"));
  EXPECT_FALSE(String_EqualsIgnoreCase("\xC3\x89", "\xC3\xA9"));  // ASCII folding only
  EXPECT_TRUE(String_EqualsN("abcX", "abcY", 3));
  EXPECT_FALSE(String_EqualsN("abcX", "abcY", 4));
  EXPECT_TRUE(String_EqualsN("ab", "ab", 10));  // a common NUL ends it, equal
  EXPECT_FALSE(String_EqualsN("ab", "abc", 10));
  EXPECT_TRUE(String_EqualsN("a", "b", 0));
  EXPECT_TRUE(String_EqualsNIgnoreCase("HTTP/1.1", "http/2", 5));
  EXPECT_FALSE(String_EqualsNIgnoreCase("HTTP/1.1", "http/2", 6));

  EXPECT_EQ(String_Compare("abc", "abc"), 0);
  EXPECT_EQ(String_Compare("abc", "abd"), 'c' - 'd');
  EXPECT_EQ(String_Compare("ab", "abc"), -'c');
  EXPECT_GT(String_Compare("\xC3", "a"), 0);  // bytes compare unsigned
  EXPECT_EQ(String_CompareIgnoreCase("ABC", "abc"), 0);
  EXPECT_EQ(String_CompareIgnoreCase("abc", "ABD"), 'c' - 'd');
  EXPECT_LT(String_CompareIgnoreCase("Zeta", "alpha") * -1, 0);
}

TEST(StringCompare, PrefixesSuffixesAndContains) {
  const struct {
    const char *text;
    const char *part;
    bool starts;
    bool starts_folded;
    bool ends;
    bool ends_folded;
    bool contains;
    bool contains_folded;
  } cases[] = {
      {"Setup.exe", "Setup", true, true, false, false, true, true},
      {"Setup.exe", "setup", false, true, false, false, false, true},
      {"Setup.exe", ".EXE", false, false, false, true, false, true},
      {"Setup.exe", ".exe", false, false, true, true, true, true},
      {"Setup.exe", "", true, true, true, true, true, true},
      {"ab", "abc", false, false, false, false, false, false},
      {"", "", true, true, true, true, false, false},  // an empty text has no occurrence
      {"", "a", false, false, false, false, false, false},
      {"a.b.c", "b", false, false, false, false, true, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.part);
    EXPECT_EQ(String_StartsWith(c.text, c.part), c.starts);
    EXPECT_EQ(String_StartsWithIgnoreCase(c.text, c.part), c.starts_folded);
    EXPECT_EQ(String_EndsWith(c.text, c.part), c.ends);
    EXPECT_EQ(String_EndsWithIgnoreCase(c.text, c.part), c.ends_folded);
    EXPECT_EQ(String_Contains(c.text, c.part), c.contains);
    EXPECT_EQ(String_ContainsIgnoreCase(c.text, c.part), c.contains_folded);
  }
  EXPECT_TRUE(String_ContainsChar("a=b", '='));
  EXPECT_FALSE(String_ContainsChar("a=b", 0));
}

TEST(StringCompare, NumbersAndLists) {
  const struct {
    const char *text;
    bool number;
  } numbers[] = {{"123", true},  {"-12.5", true}, {"1.2.3", true}, {"", true},
                 {"-", true},    {"+1", false},   {"1e5", false},  {"12a", false},
                 {"--1", false}, {" 1", false}};
  for (const auto &c : numbers) EXPECT_EQ(String_IsNumber(c.text), c.number) << c.text;

  const struct {
    const char *list;
    char separator;
    const char *item;
    bool found;
  } lists[] = {
      {"alpha, beta ,gamma", ',', "beta", true},
      {"alpha, beta ,gamma", ',', "gamma", true},
      {"alpha, beta ,gamma", ',', "Beta", false},  // exact bytes
      {"alpha, beta ,gamma", ',', "bet", false},   // same length needed
      {"alpha;beta", ';', "alpha", true},
      {"alpha;beta", ',', "alpha", false},
      {" \t x \n", ',', "x", true},
      {"a,,b", ',', "", true},
      {"", ',', "", true},
      {"", ',', "a", false},
  };
  for (const auto &c : lists) {
    EXPECT_EQ(String_ListContains(c.list, c.separator, c.item), c.found)
        << c.list << " / " << c.item;
  }
}

// ---- Searching -------------------------------------------------------------------

TEST(StringSearch, Characters) {
  const char text[] = "a/b\\c/d";
  const char *position = nullptr;
  EXPECT_TRUE(String_FindChar(text, '/', &position));
  EXPECT_EQ(position, text + 1);
  EXPECT_FALSE(String_FindChar(text, 0, &position));  // NUL finds nothing
  EXPECT_EQ(position, nullptr);
  EXPECT_FALSE(String_FindChar(text, 'x', &position));
  EXPECT_TRUE(String_FindCharN(text, 2, '/', &position));
  EXPECT_FALSE(String_FindCharN(text, 1, '/', &position));
  EXPECT_FALSE(String_FindCharN(text, 100, 'x', &position));  // stops at the NUL
  EXPECT_TRUE(String_FindLastChar(text, '/', &position));
  EXPECT_EQ(position, text + 5);
  EXPECT_TRUE(String_FindLastChar(text, 0, &position));  // the terminator
  EXPECT_EQ(position, text + 7);
  EXPECT_TRUE(String_FindAnyChar(text, "\\/", &position));
  EXPECT_EQ(position, text + 1);
  EXPECT_TRUE(String_FindAnyCharN(text, 4, "\\", &position));
  EXPECT_EQ(position, text + 3);
  EXPECT_FALSE(String_FindAnyCharN(text, 3, "\\", &position));
  EXPECT_TRUE(String_FindLastAnyChar(text, "\\/", &position));
  EXPECT_EQ(position, text + 5);
  EXPECT_FALSE(String_FindLastAnyChar(text, "xyz", &position));
  EXPECT_FALSE(String_FindAnyChar(text, "", &position));

  char mutable_text[] = "name=value";
  char *found = nullptr;
  ASSERT_TRUE(String_FindChar(mutable_text, '=', &found));
  *found = 0;
  EXPECT_STREQ(mutable_text, "name");
}

TEST(StringSearch, Substrings) {
  const char text[] = "one two one three";
  const char *position = nullptr;
  EXPECT_TRUE(String_Find(text, "one", &position));
  EXPECT_EQ(position, text);
  EXPECT_FALSE(String_Find(text, "four", &position));
  EXPECT_EQ(position, nullptr);
  EXPECT_FALSE(String_Find("", "", &position));  // an empty text has none
  EXPECT_TRUE(String_FindLast(text, "one", &position));
  EXPECT_EQ(position, text + 8);
  EXPECT_TRUE(String_FindLast(text, "three", &position));
  EXPECT_EQ(position, text + 12);
  EXPECT_FALSE(String_FindLast("ab", "abc", &position));
  EXPECT_TRUE(String_FindN(text, 7, "two", &position));  // ends at byte 7
  EXPECT_EQ(position, text + 4);
  EXPECT_FALSE(String_FindN(text, 6, "two", &position));
  EXPECT_FALSE(String_FindN("ab", 10, "abc", &position));
  EXPECT_TRUE(String_FindIgnoreCase(text, "TWO", &position));
  EXPECT_EQ(position, text + 4);
  EXPECT_FALSE(String_FindIgnoreCase(text, "twoo", &position));
}

// ---- Wildcards --------------------------------------------------------------------

TEST(StringWildcard, SinglePatterns) {
  const struct {
    const char *text;
    const char *pattern;
    char terminator;
    bool ignore_case;
    bool expected;
  } cases[] = {
      {"abc", "a*", 0, false, true},
      {"abc", "*c*", 0, false, true},
      {"abc", "a?c", 0, false, false},  // no single-character wildcard
      {"abc", "abc", 0, false, true},
      {"abc", "ABC", 0, false, false},
      {"abc", "ABC", 0, true, true},
      {"abc", "ab", 0, false, false},
      {"ab", "abc", 0, false, false},
      {"ab", "ab**", 0, false, true},
      {"", "", 0, false, true},
      {"", "*", 0, false, true},
      {"", "**", 0, false, true},
      {"a", "", 0, false, false},
      {"setup.exe", "*.exe", 0, false, true},
      {"setup.exe.bak", "*.exe", 0, false, false},
      {"a.b.c", "*.*.c", 0, false, true},
      {"mississippi", "m*iss*ppi", 0, false, true},
      {"mississippi", "m*iss*ppx", 0, false, false},
      {"abc", "abc;def", ';', false, true},  // the terminator ends the pattern
      {"abcd", "abc;d", ';', false, false},
      {"abc", "a*;x", ';', false, true},
      {"abc", "a*;", ';', false, true},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", 0, false, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(String_MatchWildcardEx(c.text, c.pattern, c.terminator, c.ignore_case), c.expected)
        << c.text << " / " << c.pattern;
  }
  EXPECT_TRUE(String_MatchWildcard("abc", "a*"));
  EXPECT_FALSE(String_MatchWildcard("ABC", "a*"));
  EXPECT_TRUE(String_MatchWildcardIgnoreCase("ABC", "a*"));
}

TEST(StringWildcard, PatternLists) {
  const struct {
    const char *text;
    const char *list;
    bool ignore_case;
    bool expected;
  } cases[] = {
      {"", "*", false, true},  // "*" alone matches everything, the empty text too
      {"anything", "*", false, true},
      {"", "", false, false},  // the empty list matches nothing
      {"a", "", false, false},
      {"a.DLL", "*.exe; *.dll", false, false},
      {"a.DLL", "*.exe; *.dll", true, true},
      {"a.exe", "*.exe; *.dll", false, true},
      {"b.txt", "*.exe;\t*.txt", false, true},
      {"b.txt", "*.exe;*.txt;", false, true},
      {"", "a;", false, false},  // empty entries are no patterns
      {"", "a;;b", false, false},
      {"b", "a;;b", false, true},
      {"", "a;*", false, true},
      {"c.doc", "*.exe;*.txt", false, false},
      {"x", "*;y", false, true},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(String_MatchWildcardListEx(c.text, c.list, c.ignore_case), c.expected)
        << c.text << " / " << c.list;
  }
  EXPECT_TRUE(String_MatchWildcardListIgnoreCase("README.MD", "*.txt; *.md"));
}

// ---- Editing in place ----------------------------------------------------------------

TEST(StringEdit, CaseAndCharacters) {
  char text[] = "MiXeD \xC3\x89 42";
  EXPECT_STREQ(String_ToLower(text), "mixed \xC3\x89 42");
  EXPECT_STREQ(String_ToUpper(text), "MIXED \xC3\x89 42");
  char path[] = "a\\b\\c";
  EXPECT_EQ(String_ReplaceChar('\\', '/', path), 2);
  EXPECT_STREQ(path, "a/b/c");
  char spaced[] = " a b  c ";
  EXPECT_EQ(String_RemoveChar(spaced, ' '), 5);
  EXPECT_STREQ(spaced, "abc");
  EXPECT_STREQ(String_SkipChar("---x-", '-'), "x-");
  EXPECT_STREQ(String_SkipChar("x", 0), "x");
}

TEST(StringEdit, Replace) {
  const struct {
    const char *text;
    const char *find;
    const char *replacement;
    char escape;
    int32_t size;
    bool result;
    const char *expected;
  } cases[] = {
      {"banana", "a", "xyz", 0, 32, true, "bxyznxyznxyz"},
      {"hello world", "o", "", 0, 32, true, "hell wrld"},
      {"a-b-c", "-", "--", 0, 32, true, "a--b--c"},  // no rescanning of what was inserted
      {"%1 %1", "%1", "%1%1", 0, 32, true, "%1%1 %1%1"},
      {"cost \\$5 or $6", "$", "EUR", '\\', 32, true, "cost \\$5 or EUR6"},
      {"aaa", "a", "bb", 0, 6, false, "bbbba"},  // the third does not fit; the first two stay
      {"aaa", "a", "bb", 0, 7, true, "bbbbbb"},
      {"abc", "x", "y", 0, 32, true, "abc"},
      {"abc", "", "y", 0, 32, false, "abc"},
      {"", "a", "b", 0, 32, false, ""},
  };
  for (const auto &c : cases) {
    char text[32];
    std::strcpy(text, c.text);
    EXPECT_EQ(String_ReplaceEx(c.find, c.replacement, c.escape, text, c.size), c.result)
        << c.text << " / " << c.find;
    EXPECT_STREQ(text, c.expected);
  }
  char text[16] = "a.b";
  EXPECT_TRUE(String_Replace(".", "::", text, sizeof(text)));
  EXPECT_STREQ(text, "a::b");
}

TEST(StringEdit, PrefixAndSpaces) {
  char text[16] = "prefix-rest";
  EXPECT_TRUE(String_RemovePrefix(text, 7));
  EXPECT_STREQ(text, "rest");
  EXPECT_TRUE(String_RemovePrefix(text, 0));
  EXPECT_STREQ(text, "rest");
  EXPECT_FALSE(String_RemovePrefix(text, 5));
  EXPECT_TRUE(String_RemovePrefix(text, 4));
  EXPECT_STREQ(text, "");

  char spaced[8] = "abc";
  EXPECT_TRUE(String_InsertSpaces(spaced, sizeof(spaced), 4));
  EXPECT_STREQ(spaced, "    abc");
  EXPECT_FALSE(String_InsertSpaces(spaced, sizeof(spaced), 1));  // 7 + 1 + 1 > 8
  EXPECT_STREQ(spaced, "    abc");
}

TEST(StringEdit, Trimming) {
  char a[] = "xxabcxx";
  EXPECT_STREQ(String_TrimChar(a, 'x'), "abc");
  char all[] = "xxx";
  EXPECT_STREQ(String_TrimChar(all, 'x'), "");

  char b[] = " \t value \r\n";
  EXPECT_EQ(String_TrimLeftChars(b, " \t"), 3);
  EXPECT_STREQ(b, "value \r\n");
  EXPECT_EQ(String_TrimRightChars(b, " \r\n"), 3);
  EXPECT_STREQ(b, "value");

  char c[] = "path///";
  EXPECT_EQ(String_TrimRightChar(c, '/'), 3);
  EXPECT_STREQ(c, "path");
  EXPECT_EQ(String_TrimRightChar(c, '/'), 0);

  char d[] = "ab  cd  ";
  int32_t new_length = -1;
  EXPECT_EQ(String_TrimRightCharsN(d, " ", 4, &new_length), 2);  // only the first 4 bytes
  EXPECT_EQ(new_length, 2);
  EXPECT_STREQ(d, "ab");

  const struct {
    const char *text;
    const char *expected;
  } trims[] = {{"  a b  ", "a b"}, {"\t\r\n x \n", "x"}, {"   ", ""}, {"", ""},
               {"\va\v", "\va\v"}};  // exactly tab, CR, LF and blank
  for (const auto &t : trims) {
    char text[32];
    std::strcpy(text, t.text);
    EXPECT_STREQ(String_Trim(text), t.expected);
  }
  char e[] = "--=x=--";
  EXPECT_STREQ(String_TrimChars(e, "-="), "x");
}

// ---- Fields ---------------------------------------------------------------------------

TEST(StringField, GetField) {
  const struct {
    const char *text;
    bool trim;
    int32_t index;
    int32_t size;
    bool result;
    const char *expected;
  } cases[] = {
      {"a, b ,c", true, 0, 16, true, "a"},
      {"a, b ,c", true, 1, 16, true, "b"},
      {"a, b ,c", false, 1, 16, true, " b "},
      {"a, b ,c", true, 2, 16, true, "c"},
      {"a, b ,c", true, 3, 16, false, ""},
      {"a,,c", false, 1, 16, true, ""},
      {"one,abcdef", false, 1, 4, false, "abc"},  // cut at size-1
      {"one,ab", false, 1, 4, true, "ab"},
      {"x", false, -1, 16, false, ""},
  };
  for (const auto &c : cases) {
    char buffer[16];
    EXPECT_EQ(String_GetField(c.text, ',', c.trim, c.index, buffer, c.size), c.result)
        << c.text << " #" << c.index;
    EXPECT_STREQ(buffer, c.expected);
  }
}

// ---- Conversions -------------------------------------------------------------------------

TEST(StringConvert, Booleans) {
  const struct {
    const char *text;
    bool default_value;
    bool result;
    bool value;
  } cases[] = {
      {"1", false, true, true},    {"0", true, true, false},     {"On", false, true, true},
      {"OFF", true, true, false},  {"yes", false, true, true},   {"No", true, true, false},
      {"TRUE", false, true, true}, {"false", true, true, false}, {"maybe", true, false, true},
      {"maybe", false, false, false}, {"", true, true, true},    {"", false, true, false},
      {"2", true, false, true},    {" true", false, false, false},
  };
  for (const auto &c : cases) {
    bool value = !c.value;
    EXPECT_EQ(String_ToBoolean(c.text, &value, c.default_value), c.result) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

TEST(StringConvert, Versions) {
  const struct {
    const char *text;
    bool result;
    int32_t parts[4];
  } cases[] = {
      {"v1.08", true, {1, 8, 0, 0}},
      {"V2", true, {2, 0, 0, 0}},
      {"1,2,3,4", true, {1, 2, 3, 4}},
      {"1.2.3.4.5", true, {1, 2, 3, 4}},
      {"1.2.3.4beta", true, {1, 2, 3, 4}},  // text after the fourth is not examined
      {"1..3", true, {1, 0, 3, 0}},
      {"10.0.19041.1", true, {10, 0, 19041, 1}},
      {"99999999999", true, {2147483647, 0, 0, 0}},
      {"1.2b", false, {0, 0, 0, 0}},
      {"", false, {0, 0, 0, 0}},
      {"v", false, {0, 0, 0, 0}},
      {"x1", false, {0, 0, 0, 0}},
  };
  for (const auto &c : cases) {
    int32_t p[4] = {-1, -1, -1, -1};
    EXPECT_EQ(String_ParseVersion(c.text, &p[0], &p[1], &p[2], &p[3]), c.result) << c.text;
    if (c.result) {
      for (int i = 0; i < 4; i++) EXPECT_EQ(p[i], c.parts[i]) << c.text << " part " << i;
    }
  }
  int32_t major = 0;
  EXPECT_TRUE(String_ParseVersion("3.1", &major, nullptr, nullptr, nullptr));
  EXPECT_EQ(major, 3);

  const struct {
    const char *a;
    const char *b;
    bool ok;
    int32_t result;
  } compares[] = {
      {"1.10", "1.9", true, 1},    {"1.9", "1.10", true, -1}, {"1.0", "1.0.0.0", true, 0},
      {"2", "10", true, -1},       {"1.2.3.5", "1.2.3.4", true, 1},
      {"v1.2", "1.2", true, 0},    {"1.x", "1.0", false, 0},  {"1.0", "", false, 0},
  };
  for (const auto &c : compares) {
    int32_t result = 99;
    EXPECT_EQ(String_CompareVersions(c.a, c.b, &result), c.ok) << c.a << " vs " << c.b;
    EXPECT_EQ(result, c.result) << c.a << " vs " << c.b;
  }
}

TEST(StringConvert, HexToBytes) {
  const struct {
    const char *hex;
    int32_t size;
    bool result;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"0x0A0b", 8, true, {0x0A, 0x0B}},
      {"0X0a0B", 8, true, {0x0A, 0x0B}},
      {"ABC", 8, false, {0xAB}},               // an odd final digit
      {"0AZZ01", 8, false, {0x0A}},            // a bad pair ends decoding
      {"0102030405", 2, false, {0x01, 0x02}},  // a full buffer
      {"deadBEEF", 4, true, {0xDE, 0xAD, 0xBE, 0xEF}},
      {"", 8, true, {}},
      {"0x", 8, true, {}},
  };
  for (const auto &c : cases) {
    uint8_t buffer[8];
    std::memset(buffer, 0x55, sizeof(buffer));
    int32_t count = -1;
    EXPECT_EQ(String_HexToBytes(c.hex, buffer, c.size, &count), c.result) << c.hex;
    ASSERT_EQ(count, static_cast<int32_t>(c.bytes.size())) << c.hex;
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + count), c.bytes) << c.hex;
    if (count < c.size) {
      EXPECT_EQ(buffer[count], 0) << c.hex;  // a 0 byte after the last
    }
  }
  uint8_t buffer[4];
  int32_t count = 0;
  EXPECT_TRUE(String_HexToBytesN("0a0b0c", 4, buffer, sizeof(buffer), &count));
  EXPECT_EQ(count, 2);
  EXPECT_FALSE(String_HexToBytes("0g", buffer, sizeof(buffer), nullptr));
}

TEST(StringConvert, BytesToHex) {
  const uint8_t data[] = {0xDE, 0xAD, 0x00, 0x0F};
  char buffer[16];
  EXPECT_TRUE(String_BytesToHex(data, 4, true, buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "dead000f");
  EXPECT_TRUE(String_BytesToHex(data, 4, false, buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "DEAD000F");
  EXPECT_TRUE(String_BytesToHex(data, 2, true, buffer, 5));
  EXPECT_STREQ(buffer, "dead");
  EXPECT_FALSE(String_BytesToHex(data, 2, true, buffer, 4));
  EXPECT_STREQ(buffer, "de");
  EXPECT_TRUE(String_BytesToHex(data, 0, true, buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "");
}

TEST(StringConvert, IPv4) {
  const struct {
    const char *text;
    bool result;
    uint8_t address[4];
    uint16_t port;
  } cases[] = {
      {"192.168.0.10", true, {192, 168, 0, 10}, 0},
      {"10.0.0.1:8080", true, {10, 0, 0, 1}, 8080},
      {"::1", true, {127, 0, 0, 1}, 0},
      {"0x7f.0.0.01", true, {127, 0, 0, 1}, 0},  // hex and octal as strtol reads them
      {"010.0.0.1", true, {8, 0, 0, 1}, 0},
      {"1.2.3.4:0x50", true, {1, 2, 3, 4}, 80},
      {"255.255.255.255:65535", true, {255, 255, 255, 255}, 65535},
      {"1.2.3", false, {}, 0},
      {"1.2.3.4.5", false, {}, 0},
      {"a.b.c.d", false, {}, 0},
      {" 1.2.3.4", false, {}, 0},
      {"1.2.3.4x", false, {}, 0},
      {"1.2.3.4:", false, {}, 0},
      {"1.2.3.4:80x", false, {}, 0},
      {"1..3.4", false, {}, 0},
      {"256.1.1.1", false, {}, 0},     // would wrap to 0.1.1.1
      {"1.-2.3.4", false, {}, 0},
      {"1.2.3.4:70000", false, {}, 0}, // would wrap to port 4464
      {"", false, {}, 0},
  };
  for (const auto &c : cases) {
    uint8_t address[4] = {9, 9, 9, 9};
    uint16_t port = 1;
    EXPECT_EQ(String_ParseIPv4(c.text, address, &port), c.result) << c.text;
    if (c.result) {
      EXPECT_EQ(std::vector<uint8_t>(address, address + 4),
                std::vector<uint8_t>(c.address, c.address + 4))
          << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
  uint8_t address[4];
  EXPECT_TRUE(String_ParseIPv4("1.2.3.4:99", address, nullptr));  // port may be NULL
}

TEST(StringConvert, EscapeLetters) {
  const struct {
    char ch;
    bool result;
    char letter;
  } cases[] = {{0, true, '0'},     {'\a', true, 'a'}, {'\b', true, 'b'}, {'\t', true, 't'},
               {'\n', true, 'n'},  {'\v', true, 'v'}, {'\f', true, 'f'}, {'\r', true, 'r'},
               {0x1B, true, 'e'},  {'\\', true, '\\'}, {'a', false, 'a'}, {0x01, false, 0x01},
               {'"', false, '"'}};
  for (const auto &c : cases) {
    char ch = c.ch;
    EXPECT_EQ(String_EscapeLetter(&ch), c.result) << int(c.ch);
    EXPECT_EQ(ch, c.letter) << int(c.ch);
  }
}

// ---- Random text and identifiers ---------------------------------------------------------

TEST(StringRandom, TextUsesTheWholeAlphabetAndNothingElse) {
  const std::string alphabet = "aBcDeFgHiJkLmNoPqRsTuVwXyZ123456789";
  char buffer[121];
  std::memset(buffer, 0, sizeof(buffer));
  EXPECT_TRUE(String_Random(buffer, sizeof(buffer)));
  EXPECT_EQ(std::strlen(buffer), 120u);
  std::set<char> seen;
  for (int round = 0; round < 200; round++) {
    String_Random(buffer, sizeof(buffer));
    for (size_t i = 0; i < 120; i++) {
      ASSERT_NE(alphabet.find(buffer[i]), std::string::npos) << int(buffer[i]);
      seen.insert(buffer[i]);
    }
  }
  EXPECT_EQ(seen.size(), alphabet.size());  // 24000 draws reach every one of the 35
  char one[1] = {'q'};
  EXPECT_TRUE(String_Random(one, 1));
  EXPECT_EQ(one[0], 0);
}

TEST(StringRandom, Uuids) {
  uint8_t uuid[16];
  for (int i = 0; i < 50; i++) {
    ASSERT_TRUE(String_MakeRandomUuid(uuid));
    EXPECT_EQ(String_UuidVersion(uuid), 4);
    EXPECT_EQ(uuid[8] & 0xC0, 0x80);
  }
  const uint8_t time_based[16] = {0, 0, 0, 0, 0, 0, 0x11, 0xEF};
  EXPECT_EQ(String_UuidVersion(time_based), 1);
}

TEST(StringRandom, GenerateIdShapes) {
  std::set<std::string> ids;
  for (int i = 0; i < 20; i++) {
    char plain[36];
    ASSERT_TRUE(String_GenerateId(plain, sizeof(plain), false));
    EXPECT_TRUE(std::regex_match(plain, std::regex("[0-9a-f]{32}"))) << plain;
    EXPECT_NE(plain[12], '1') << plain;  // never a time-based UUID
    ids.insert(plain);

    char hyphenated[40];
    ASSERT_TRUE(String_GenerateId(hyphenated, sizeof(hyphenated), true));
    EXPECT_TRUE(std::regex_match(hyphenated,
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{16}")))
        << hyphenated;
    EXPECT_NE(hyphenated[14], '1') << hyphenated;
  }
  EXPECT_EQ(ids.size(), 20u);
  char small[10];
  EXPECT_FALSE(String_GenerateId(small, sizeof(small), false));  // cut to the buffer
  EXPECT_EQ(std::strlen(small), 9u);
}

// ---- Core option names --------------------------------------------------------------------

TEST(StringCoreOption, Table) {
  const char *core[] = {"append",       "cmdline",       "commit",        "debug",
                        "debugdir",     "debugfile",     "debugfileid",   "debugthread",
                        "externalprint", "http1",        "memoryreport",  "memorytest",
                        "memorytracking", "perday",      "perprocess",    "proxy",
                        "proxy-wpad",   "verbose",       "window"};
  for (const char *name : core) EXPECT_TRUE(CommandLine_IsCoreOption(name)) << name;
  const char *others[] = {"Debug", "", "debugf", "proxy-", "windows", "zzz", "aaa", "skin"};
  for (const char *name : others) EXPECT_FALSE(CommandLine_IsCoreOption(name)) << name;
}

// ---- Programming errors -------------------------------------------------------------------

TEST(StringDeathTest, NullPointersAbort) {
  char buffer[8];
  const char *position = nullptr;
  bool value = false;
  EXPECT_DEATH(String_Copy(nullptr, "a", 8), "Pointer is NULL");
  EXPECT_DEATH(String_Copy(buffer, nullptr, 8), "Pointer is NULL");
  EXPECT_DEATH(String_EqualsIgnoreCase("a", nullptr), "Pointer is NULL");
  EXPECT_DEATH(String_FindChar("a", 'a', nullptr), "Pointer is NULL");
  EXPECT_DEATH(String_Find(nullptr, "a", &position), "Pointer is NULL");
  EXPECT_DEATH(String_MatchWildcardIgnoreCase("a", nullptr), "Pointer is NULL");
  EXPECT_DEATH(String_ToBoolean("1", nullptr, false), "Pointer is NULL");
  EXPECT_DEATH(String_ToBoolean(nullptr, &value, false), "Pointer is NULL");
  EXPECT_DEATH(String_Free(static_cast<char **>(nullptr)), "Pointer is NULL");
  EXPECT_DEATH(String_Random(nullptr, 8), "Pointer is NULL");
  EXPECT_DEATH(CommandLine_IsCoreOption(nullptr), "Pointer is NULL");
}

}  // namespace

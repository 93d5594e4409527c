// The web getter's header readers and name tables on real header texts, and
// its shared settings (agents, macros, redirects, reports) on the module
// itself.
#include "core/webget.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/dictionary.h"
#include "tests/support/dictionary_text.h"

namespace {

std::string S(std::string_view view) { return std::string(view); }

// ---- Name tables ------------------------------------------------------------------

TEST(WebGetTables, ErrorNamesAndStatusTextsAreSeparateTables) {
  struct Case {
    int32_t code;
    const char *name;
    const char *text;
  };
  const Case cases[] = {
      {0, "Unknown", "Unknown"},
      {200, "Unknown", "OK"},
      {404, "Unknown", "Object not found"},
      {407, "Unknown", "Proxy authorization required"},
      {505, "Unknown", "HTTP version not supported"},
      {900, "Custom", "Unknown"},
      {950, "Connect", "Unable to connect"},
      {954, "BadByteRange", "Byte range failure"},
      {964, "OS", "OS error"},
      {985, "RedirectLimit", "Exceeded redirection limit"},
      {988, "VCDiff", "Error deflating vcdiff content"},
      {990, "Unknown", "Request incomplete"},
      {991, "Unknown", "Retry"},
      {992, "XML", "Unknown"},
      {993, "YAML", "Unknown"},
      {994, "Network", "Unknown"},
      {418, "Unknown", "Unknown"},
      {995, "Unknown", "Unknown"},
      {-1, "Unknown", "Unknown"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(WebGet_GetErrorName(c.code), c.name);
    EXPECT_STREQ(WebGet_GetStatusText(c.code), c.text);
  }
}

TEST(WebGetTables, MethodNamesAndIds) {
  const char *names[] = {"UNKNOWN", "GET", "POST", "PUT", "DELETE",
                         "HEAD", "OPTIONS", "TRACE", "CONNECT"};
  for (int32_t id = 0; id <= 8; id++) {
    EXPECT_STREQ(WebGet_GetMethodName(id), names[id]);
    EXPECT_EQ(WebGet_GetMethodId(names[id]), id);
  }
  EXPECT_STREQ(WebGet_GetMethodName(9), "UNKNOWN");
  EXPECT_STREQ(WebGet_GetMethodName(-1), "UNKNOWN");
  EXPECT_EQ(WebGet_GetMethodId("get"), 1);
  EXPECT_EQ(WebGet_GetMethodId("Options"), 6);
  EXPECT_EQ(WebGet_GetMethodId("PATCH"), 0);
  EXPECT_EQ(WebGet_GetMethodId(""), 0);
  EXPECT_EQ(WebGet_GetMethodId("GETX"), 0);
  EXPECT_EQ(WebGet_GetMethodId(nullptr), 0);
}

// ---- Finding and splitting header lines ---------------------------------------------

const char kBlock[] =
    "Content-Type: text/html; charset=utf-8\r\n"
    "X-Empty:\r\n"
    "Content-Length:  1234  \r\n"
    "Set-Cookie: a=1; Path=/\r\n"
    "set-cookie: b=2\r\n"
    "Cache-Control: private, max-age=60\r\n";

TEST(WebGetHeaders, FindHeaderLineMatchesWholeNamesIgnoringCase) {
  struct Case {
    const char *name;
    const char *line; // nullptr: none
  };
  const Case cases[] = {
      {"content-type", "Content-Type: text/html; charset=utf-8"},
      {"CONTENT-LENGTH", "Content-Length:  1234  "},
      {"Content", nullptr},     // a prefix of a name is not the name
      {"Content-Type:", nullptr},
      {"X-Empty", "X-Empty:"},
      {"Set-Cookie", "Set-Cookie: a=1; Path=/"},
      {"Cache-Control", "Cache-Control: private, max-age=60"},
      {"Missing", nullptr},
      {"", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string_view line = WebGet_FindHeaderLine(kBlock, c.name);
    if (c.line == nullptr)
      EXPECT_TRUE(line.empty());
    else
      EXPECT_EQ(S(line), c.line);
  }
}

TEST(WebGetHeaders, SplitHeaderLineTable) {
  struct Case {
    const char *line;
    bool ok;
    const char *name;
    const char *value;
  };
  const Case cases[] = {
      {"Name: value", true, "Name", "value"},
      {"Name:value\r\nNext: x", true, "Name", "value"},
      {"Name: \t value \t ", true, "Name", "value"},
      {"Name:", true, "Name", ""},
      {"Name:   ", true, "Name", ""},
      {"A:b:c", true, "A", "b:c"},
      {"Spaced Name : v", true, "Spaced Name ", "v"},
      {":value", false, "", ""},  // no name before the colon
      {"::x", true, ":", "x"},      // the first colon at position 1 or later
      {"NoColon", false, "", ""},
      {"x", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    std::string_view name = "junk", value = "junk";
    EXPECT_EQ(WebGet_SplitHeaderLine(c.line, &name, &value), c.ok);
    EXPECT_EQ(S(name), c.name);
    EXPECT_EQ(S(value), c.value);
  }
}

TEST(WebGetHeaders, FindHeaderWalksRepeatedHeaders) {
  std::string_view block = kBlock;
  std::string_view value;
  ASSERT_TRUE(WebGet_FindHeader(&block, "SET-COOKIE", &value));
  EXPECT_EQ(S(value), "a=1; Path=/");
  EXPECT_EQ(block.substr(0, 11), "Set-Cookie:");
  // Past the line found, the next one of the same name.
  block.remove_prefix(1);
  ASSERT_TRUE(WebGet_FindHeader(&block, "Set-Cookie", &value));
  EXPECT_EQ(S(value), "b=2");
  block.remove_prefix(1);
  EXPECT_FALSE(WebGet_FindHeader(&block, "Set-Cookie", &value));
  EXPECT_TRUE(value.empty());

  block = kBlock;
  ASSERT_TRUE(WebGet_FindHeader(&block, "Content-Length", &value));
  EXPECT_EQ(S(value), "1234");
  block = kBlock;
  ASSERT_TRUE(WebGet_FindHeader(&block, "X-Empty", &value));
  EXPECT_EQ(S(value), "");
}

TEST(WebGetHeaders, LineEndsOfEveryKindAndCutBlocks) {
  // Bare LF and bare CR lines still separate headers; the view's end is the
  // block's end even when the memory after it holds more text.
  const std::string block = "A: 1\nB: 2\rC: 3\r\n\r\nD: 4";
  std::string_view view = block;
  std::string_view value;
  for (const char *name : {"A", "B", "C", "D"}) {
    std::string_view walk = view;
    EXPECT_TRUE(WebGet_FindHeader(&walk, name, &value)) << name;
  }
  std::string_view cut = std::string_view(block).substr(0, 3); // "A: "
  EXPECT_TRUE(WebGet_FindHeader(&cut, "A", &value));
  EXPECT_EQ(S(value), "");
  cut = std::string_view(block).substr(0, 1);
  EXPECT_FALSE(WebGet_FindHeader(&cut, "A", &value));
  std::string_view none;
  EXPECT_FALSE(WebGet_FindHeader(&none, "A", &value));
}

TEST(WebGetHeaders, NextHeaderParameterWalksAList) {
  std::string_view rest = "text/html; charset = utf-8;  q=0.5;flag\r\nNext: x";
  std::vector<std::pair<std::string, std::string>> seen;
  std::string_view name, parameter;
  while (WebGet_NextHeaderParameter(rest, &rest, &name, &parameter)) {
    seen.emplace_back(S(name), S(parameter));
    if (seen.size() > 10) break;
  }
  // The CR ends the list's last item; what follows the CR is another item.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0], std::make_pair(std::string("text/html"), std::string("")));
  EXPECT_EQ(seen[1], std::make_pair(std::string("charset "), std::string("utf-8")));
  EXPECT_EQ(seen[2], std::make_pair(std::string("q"), std::string("0.5")));
  EXPECT_EQ(seen[3], std::make_pair(std::string("flag"), std::string("")));

  std::string_view blank = " \t ";
  EXPECT_FALSE(WebGet_NextHeaderParameter(blank, &rest, &name, &parameter));
  EXPECT_TRUE(name.empty());
  EXPECT_TRUE(rest.empty());
  ASSERT_TRUE(WebGet_NextHeaderParameter("a=", &rest, &name, &parameter));
  EXPECT_EQ(S(name), "a");
  EXPECT_EQ(S(parameter), "");
  EXPECT_TRUE(rest.empty());
}

TEST(WebGetHeaders, ExtractParameterTable) {
  struct Case {
    const char *value;
    const char *name;
    int32_t max;
    bool ok;
    const char *out;
  };
  const Case cases[] = {
      {"private, max-age=60", "max-age", 64, true, "60"},
      {"max-age=60", "MAX-AGE", 64, true, "60"},
      {"xmax-age=60", "max-age", 64, false, ""},
      {"s-max-age=5, max-age=7", "max-age", 64, true, "7"},
      {"private,max-age=60,public", "max-age", 64, true, "60"},
      {"no-cache; max-age=0", "max-age", 64, true, "0"},
      {"Digest: realm=\"a b\"", "realm", 64, true, "a b"},
      {"Digest realm=\"x\", nonce=\"n 1\"", "nonce", 64, true, "n 1"},
      {"x; realm='single quoted'", "realm", 64, true, "single quoted"},
      // Only a list separator opens a parameter: the word before the blank
      // here is a scheme name, so the caller passes the text after it.
      {"Basic realm=\"r\"", "realm", 64, false, ""},
      {"realm=\"unterminated", "realm", 64, true, "unterminated"},
      {"max-age=12345", "max-age", 3, true, "12"},   // cut, still true
      {"max-age=", "max-age", 8, true, ""},
      {"max-age=60\r\nX: y", "max-age", 64, true, "60"},
      {"max-age", "max-age", 64, false, ""},
      {"max-age =60", "max-age", 64, false, ""},
      {"", "max-age", 64, false, ""},
      {"max-age=60", "", 64, false, ""},
      {"a=1", "a", 1, true, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.value) + " / " + c.name);
    char buffer[64];
    std::memset(buffer, 'Z', sizeof(buffer));
    EXPECT_EQ(WebGet_HeaderValueExtractParameter(c.value, c.name, buffer, c.max), c.ok);
    EXPECT_STREQ(buffer, c.out);
  }
}

TEST(WebGetHeadersDeathTest, ExtractParameterNeedsRoom) {
  char buffer[4];
  EXPECT_DEATH(WebGet_HeaderValueExtractParameter("a=1", "a", buffer, 0),
               "Assertion failed \\(max_value > 0\\) WebGet_HeaderValueExtractParameter: "
               "max_value must be greater than zero");
}

// ---- Ranges ---------------------------------------------------------------------------

TEST(WebGetRanges, RangeTable) {
  struct Case {
    const char *text;
    bool ok;
    int64_t start;
    int64_t end;
  };
  const Case cases[] = {
      {"bytes=0-99", true, 0, 99},
      {"bytes=500-", true, 500, -1},
      {"bytes=10-5", false, 0, -1},
      {"bytes = 0-99", true, 0, 99},
      {"bytes=100", true, 100, -1},
      {"bytes=-500", true, -500, -1},
      {"Bytes=5-5", true, 5, 5},
      {"bytes=0x10-0x20", true, 16, 32},
      {"bytes=010-020", true, 8, 16},
      {"bytes=0-99, 200-300", true, 0, 99},
      {"bytes=100, 200-300", true, 100, -1}, // only the first range is read
      {"bytes=9223372036854775806-9223372036854775807", true, 9223372036854775806LL,
       9223372036854775807LL},
      {"bytes=99999999999999999999-", false, 0, -1},
      {"bytes=0-99999999999999999999", false, 0, -1},
      {"bytes=-0", false, 0, -1},
      {"bytes=--5", false, 0, -1},
      {"bytes=5--9", false, 0, -1},
      {"bytes=", false, 0, -1},
      {"bytes=-", false, 0, -1},
      {"bytes=abc", false, 0, -1},
      {"bytes=1-abc", false, 0, -1},
      {"bytes 0-99", false, 0, -1},
      {"items=0-99", false, 0, -1},
      {"", false, 0, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    int64_t start = 77, end = 77;
    EXPECT_EQ(WebGet_ParseRange(c.text, &start, &end), c.ok);
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(end, c.end);
  }
}

TEST(WebGetRanges, ContentRangeTable) {
  struct Case {
    const char *text;
    bool ok;
    int64_t start;
    int64_t end;
    int64_t total;
  };
  const Case cases[] = {
      {"bytes 0-99/1000", true, 0, 99, 1000},
      {"bytes 0-99/*", true, 0, 99, -1},
      {"bytes */1000", false, 0, -1, -1},
      {"bytes  0-99/1000", true, 0, 99, 1000},
      {"BYTES 5-5/6", true, 5, 5, 6},
      {"bytes 100-99/1000", false, 0, -1, -1},
      {"bytes 0-99/", false, 0, -1, -1},
      {"bytes 0-99/\r\n", false, 0, -1, -1},
      {"bytes 0-99", false, 0, -1, -1},
      {"bytes 0/99", false, 0, -1, -1},
      {"bytes -1-99/1000", false, 0, -1, -1},
      {"bytes 0-99/-5", false, 0, -1, -1},
      {"bytes 0-/100", false, 0, -1, -1},
      {"bytes=0-99/1000", false, 0, -1, -1},
      {"bytes", false, 0, -1, -1},
      {"bytes ", false, 0, -1, -1},
      {"bytes 0-99999999999999999999/1", false, 0, -1, -1},
      {"", false, 0, -1, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    int64_t start = 77, end = 77, total = 77;
    EXPECT_EQ(WebGet_ParseContentRange(c.text, &start, &end, &total), c.ok);
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(end, c.end);
    EXPECT_EQ(total, c.total);
  }
}

TEST(WebGetRanges, ViewsAreNotReadPastTheirEnd) {
  // The parsers see only the view: the digits after its end are not read.
  const std::string text = "bytes 0-99/1000";
  int64_t start = 0, end = 0, total = 0;
  ASSERT_TRUE(WebGet_ParseContentRange(std::string_view(text).substr(0, 13), &start, &end, &total));
  EXPECT_EQ(total, 10);
  const std::string range = "bytes=0-123";
  ASSERT_TRUE(WebGet_ParseRange(std::string_view(range).substr(0, 9), &start, &end));
  EXPECT_EQ(end, 1);
  // Every prefix of a valid text parses or fails cleanly.
  for (size_t n = 0; n <= text.size(); n++)
    WebGet_ParseContentRange(std::string_view(text).substr(0, n), &start, &end, &total);
  for (size_t n = 0; n <= range.size(); n++)
    WebGet_ParseRange(std::string_view(range).substr(0, n), &start, &end);
}

// ---- Status lines and line walking ----------------------------------------------------

TEST(WebGetStatus, StatusCodeAndReasonTable) {
  struct Case {
    const char *line;
    bool ok;
    int32_t code;
    const char *reason;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK", true, 200, "OK"},
      {"HTTP/1.1 404 Not Found\r\nServer: x", true, 404, "Not Found"},
      {"HTTP/1.0 301   Moved  ", true, 301, "Moved"},
      {"HTTP/2 204", true, 204, ""},
      {"HTTP/1.1 99 Low", false, 99, "Low"},
      {"HTTP/1.1 0x1F4 Hex", true, 500, "Hex"},
      {"HTTP/1.1 abc Bad", false, 0, "Bad"},
      {"HTTP/1.1 99999999999 Huge", false, 0, "Huge"},
      {"HTTP/1.1", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    int32_t code = 77;
    EXPECT_EQ(WebGet_ParseStatusCode(c.line, static_cast<int32_t>(std::strlen(c.line)), &code),
              c.ok);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(S(WebGet_GetStatusReason(c.line)), c.reason);
  }
  // The length bounds the read: the digits after it are not part of the code.
  int32_t code = 0;
  EXPECT_TRUE(WebGet_ParseStatusCode("HTTP/1.1 2001", 12, &code));
  EXPECT_EQ(code, 200);
  EXPECT_FALSE(WebGet_ParseStatusCode("HTTP/1.1 200", 9, &code));
}

TEST(WebGetStatus, SkipLine) {
  const char text[] = "first\r\n\r\nsecond\nthird";
  const int32_t length = static_cast<int32_t>(std::strlen(text));
  int32_t cursor = 0;
  ASSERT_TRUE(WebGet_SkipLine(text, length, &cursor));
  EXPECT_EQ(cursor, 9);
  ASSERT_TRUE(WebGet_SkipLine(text, length, &cursor));
  EXPECT_EQ(std::string(text + cursor), "third");
  EXPECT_FALSE(WebGet_SkipLine(text, length, &cursor));
  EXPECT_EQ(std::string(text + cursor), "third");
  cursor = length;
  EXPECT_FALSE(WebGet_SkipLine(text, length, &cursor));
  cursor = -3;
  EXPECT_FALSE(WebGet_SkipLine(text, length, &cursor));
  cursor = 0;
  EXPECT_FALSE(WebGet_SkipLine(text, 3, &cursor)); // the line end lies past the length
  EXPECT_EQ(cursor, 0);
}

// ---- Header dictionaries ----------------------------------------------------------

TEST(WebGetHeaderDictionary, ParseAndBackToText) {
  const std::string block =
      "HTTP/1.1 404 Not Found\r\n"
      "Content-Type: text/plain\r\n"
      "Set-Cookie: id=a3fWa; Path=/; HttpOnly\r\n"
      "X-Empty:\r\n"
      "\r\n";
  Dictionary *dict = Dictionary_Create();
  ASSERT_TRUE(WebGet_ParseHeaders(block.data(), static_cast<int32_t>(block.size()), dict, true));
  ASSERT_EQ(Dictionary_GetCount(dict), 4);
  Dictionary *words = nullptr;
  ASSERT_TRUE(Dictionary_GetListAtIndex(dict, 0, &words));
  EXPECT_EQ(Dictionary_GetCount(words), 4);
  const char *text = nullptr;
  ASSERT_TRUE(Dictionary_GetString(dict, "Content-Type", &text));
  EXPECT_STREQ(text, "text/plain");
  Dictionary *cookie = nullptr;
  ASSERT_TRUE(Dictionary_GetDictionary(dict, "Set-Cookie", &cookie));
  ASSERT_TRUE(Dictionary_GetString(cookie, "id", &text));
  EXPECT_STREQ(text, "a3fWa");
  ASSERT_TRUE(Dictionary_GetString(cookie, "Path", &text));
  EXPECT_STREQ(text, "/");

  char out[512];
  ASSERT_TRUE(WebGet_HeadersToText(dict, out, sizeof(out)));
  EXPECT_STREQ(out, "HTTP/1.1 404 Not Found\r\n"
                    "Content-Type: text/plain\r\n"
                    "Set-Cookie: id=a3fWa;Path=/;HttpOnly\r\n"
                    "X-Empty: \r\n"
                    "\r\n");
  // The exact size fits; one byte less does not, and leaves nothing behind.
  int32_t exact = static_cast<int32_t>(std::strlen(out)) + 1;
  EXPECT_TRUE(WebGet_HeadersToText(dict, out, exact));
  EXPECT_FALSE(WebGet_HeadersToText(dict, out, exact - 1));
  EXPECT_STREQ(out, "");
  EXPECT_FALSE(WebGet_HeadersToText(dict, out, 0));
  Dictionary_Release(&dict);
}

TEST(WebGetHeaderDictionary, FirstLineSkippedAndOddLines) {
  const std::string block = "GET / HTTP/1.1\r\nHost: h\r\n\r\n\r\nNoColon\nCookie:a=1;b\r\n:x";
  Dictionary *dict = Dictionary_Create();
  ASSERT_TRUE(WebGet_ParseHeaders(block.data(), static_cast<int32_t>(block.size()), dict, false));
  EXPECT_EQ(TestDict_Describe(dict), "{Host:\"h\",NoColon:?,Cookie:{a:\"1\",b:true},:x:?}");
  Dictionary_Release(&dict);
}

TEST(WebGetHeaderDictionary, LineBreaksInValuesAreRefused) {
  // A value holding a line break would start a header line of its own.
  Dictionary *dict = Dictionary_Create();
  Dictionary_SetString(dict, "Location", "/next\r\nSet-Cookie: evil=1");
  char out[256] = "old";
  EXPECT_FALSE(WebGet_HeadersToText(dict, out, sizeof(out)));
  EXPECT_STREQ(out, "");
  Dictionary_Clear(dict);
  Dictionary_SetString(dict, "Bad\nName", "v");
  EXPECT_FALSE(WebGet_HeadersToText(dict, out, sizeof(out)));
  Dictionary_Clear(dict);
  EXPECT_TRUE(WebGet_HeadersToText(dict, out, sizeof(out)));
  EXPECT_STREQ(out, "\r\n");
  Dictionary_Release(&dict);
}

TEST(WebGetHeaderDictionary, HostileBlocksNeverOverrun) {
  // Oversized lines, long names, truncations at every byte and binary bytes:
  // every call stays inside its view (the sanitizers watch) and terminates.
  std::string big = "HTTP/1.1 200 OK\r\nX-Long: " + std::string(100000, 'a') + "\r\n" +
                    std::string(300, 'N') + ": v\r\nSet-Cookie: " + std::string(5000, ';') +
                    "=\r\n" + std::string(1000, '\r') + "Tail: \x01\x7f\xff";
  for (size_t n : {size_t{0}, size_t{1}, size_t{17}, size_t{18}, big.size() / 2, big.size()}) {
    // Cut copies on the heap, so that a read past the end is caught.
    std::vector<char> cut(big.begin(), big.begin() + static_cast<std::ptrdiff_t>(n));
    Dictionary *dict = Dictionary_Create();
    WebGet_ParseHeaders(cut.data(), static_cast<int32_t>(cut.size()), dict, true);
    std::string_view view(cut.data(), cut.size()), value;
    WebGet_FindHeader(&view, "Tail", &value);
    char small[64];
    WebGet_HeadersToText(dict, small, sizeof(small));
    Dictionary_Release(&dict);
  }
  const std::string shortBlock = "HTTP/1.1 200 OK\r\nA: b; c=\"d\r\nE:";
  for (size_t n = 0; n <= shortBlock.size(); n++) {
    std::vector<char> cut(shortBlock.begin(), shortBlock.begin() + static_cast<std::ptrdiff_t>(n));
    Dictionary *dict = Dictionary_Create();
    WebGet_ParseHeaders(cut.data(), static_cast<int32_t>(cut.size()), dict, true);
    Dictionary_Release(&dict);
    std::string_view view(cut.data(), cut.size()), value, rest, name, parameter;
    WebGet_FindHeader(&view, "A", &value);
    WebGet_NextHeaderParameter(value, &rest, &name, &parameter);
    char buffer[8];
    WebGet_HeaderValueExtractParameter(value, "c", buffer, sizeof(buffer));
    int32_t code = 0, cursor = 0;
    WebGet_ParseStatusCode(cut.data(), static_cast<int32_t>(cut.size()), &code);
    WebGet_SkipLine(cut.data(), static_cast<int32_t>(cut.size()), &cursor);
    WebGet_GetStatusReason(std::string_view(cut.data(), cut.size()));
  }
}

} // namespace

// The web getter's header readers and name tables on real header texts, and
// its shared settings (agents, macros, redirects, reports) on the module
// itself.
#include "core/webget.h"

#include <gtest/gtest.h>

// pcre2.h needs the code unit width before it is included, since its generic names expand to the
// functions of that width. With 8 a pattern and its subject are plain char texts.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <atomic>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <thread>

#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/notification.h"
#include "core/thread.h"
#include "tests/support/dictionary_text.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_home.h"

namespace {

// Copies the viewed bytes into a string that owns them, so that a comparison with a C string is by
// content and a failure prints the text. An empty view without data becomes an empty string.
std::string S(std::string_view view) { return std::string(view); }

// ---- Name tables ------------------------------------------------------------------

TEST(WebGetTables, ErrorNamesAndStatusTextsAreSeparateTables) {
  // One row pins both lookups for a code, because a code may be known to one table and not to the
  // other: 404 has a text but no name, 992 has a name but no text, and 950 has both. The lookup
  // that does not know the code answers "Unknown".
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
  // The position in the array is the id, so one loop checks both directions. Id 0 goes with the
  // name "UNKNOWN", and 0 is also what the reverse lookup gives for names it does not know.
  for (int32_t id = 0; id <= 8; id++) {
    EXPECT_STREQ(WebGet_GetMethodName(id), names[id]);
    EXPECT_EQ(WebGet_GetMethodId(names[id]), id);
  }
  // 9 is the first id past the table and -1 the first below it. Both fall back to "UNKNOWN", so a
  // caller gets a printable text for ids out of range.
  EXPECT_STREQ(WebGet_GetMethodName(9), "UNKNOWN");
  EXPECT_STREQ(WebGet_GetMethodName(-1), "UNKNOWN");
  // Names match without regard to case, but as whole words: "GETX" starts with a known name and
  // still gives 0. Null and the empty text are accepted and give 0 too.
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

// The answer is the whole line without its line end, blanks included, which is why Content-Length
// comes back with its two trailing spaces. Of two lines with one name the first is returned, here
// the cookie a=1.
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
    // No match is reported as an empty view. The two can't be confused, since a line that matched
    // holds at least its name and the colon.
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
  // The value loses spaces and tabs on both sides and ends at the line end, while the name is kept
  // as sent: "Spaced Name : v" gives a name with its trailing space. A further colon belongs to
  // the value, so "A:b:c" splits into "A" and "b:c".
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
    // Both results start as "junk", so the failing rows also prove that a refused line empties
    // them and leaves no old text for the caller.
    std::string_view name = "junk", value = "junk";
    EXPECT_EQ(WebGet_SplitHeaderLine(c.line, &name, &value), c.ok);
    EXPECT_EQ(S(name), c.name);
    EXPECT_EQ(S(value), c.value);
  }
}

TEST(WebGetHeaders, FindHeaderWalksRepeatedHeaders) {
  std::string_view block = kBlock;
  std::string_view value;
  // On success the block itself is moved forward to the start of the line found, and the value is
  // returned trimmed. Since the block still begins with that line, searching again without moving
  // on would find the same header.
  ASSERT_TRUE(WebGet_FindHeader(&block, "SET-COOKIE", &value));
  EXPECT_EQ(S(value), "a=1; Path=/");
  EXPECT_EQ(block.substr(0, 11), "Set-Cookie:");
  // Past the line found, the next one of the same name.
  block.remove_prefix(1);
  ASSERT_TRUE(WebGet_FindHeader(&block, "Set-Cookie", &value));
  EXPECT_EQ(S(value), "b=2");
  // Dropping one character is enough to move on: the view now begins with "et-cookie: b=2", which
  // is a different name, so the search passes over the rest of this line.
  block.remove_prefix(1);
  EXPECT_FALSE(WebGet_FindHeader(&block, "Set-Cookie", &value));
  // The value still held "b=2" from the search before, so a failed search has to clear it.
  EXPECT_TRUE(value.empty());

  // The walk above moved the view, so the block is set again before a header from its upper part
  // is looked for.
  block = kBlock;
  ASSERT_TRUE(WebGet_FindHeader(&block, "Content-Length", &value));
  EXPECT_EQ(S(value), "1234");
  block = kBlock;
  // A header that is present without a value returns true with an empty value. The return value,
  // and not the empty text, tells it apart from a header that is missing.
  ASSERT_TRUE(WebGet_FindHeader(&block, "X-Empty", &value));
  EXPECT_EQ(S(value), "");
}

TEST(WebGetHeaders, LineEndsOfEveryKindAndCutBlocks) {
  // Bare LF and bare CR lines still separate headers; the view's end is the
  // block's end even when the memory after it holds more text.
  const std::string block = "A: 1\nB: 2\rC: 3\r\n\r\nD: 4";
  std::string_view view = block;
  std::string_view value;
  // Each lookup gets its own copy of the view, because a search moves the view it is given. D
  // stands behind an empty line and is found as well, so the search does not stop at the end of a
  // header section.
  for (const char *name : {"A", "B", "C", "D"}) {
    std::string_view walk = view;
    EXPECT_TRUE(WebGet_FindHeader(&walk, name, &value)) << name;
  }
  std::string_view cut = std::string_view(block).substr(0, 3); // "A: "
  // The view ends after "A: " although the string goes on with "1". An empty value shows that the
  // search kept to the view's end.
  EXPECT_TRUE(WebGet_FindHeader(&cut, "A", &value));
  EXPECT_EQ(S(value), "");
  // The single character "A" without its colon is not a header line, so the search fails on a name
  // that was cut off before the colon.
  cut = std::string_view(block).substr(0, 1);
  EXPECT_FALSE(WebGet_FindHeader(&cut, "A", &value));
  std::string_view none;
  EXPECT_FALSE(WebGet_FindHeader(&none, "A", &value));
}

// Every call takes one item off the front of the list and stores what is left in rest. Passing
// rest as both input and output lets the loop go on from where the last call stopped, until no
// item is left and the call returns false.
TEST(WebGetHeaders, NextHeaderParameterWalksAList) {
  std::string_view rest = "text/html; charset = utf-8;  q=0.5;flag\r\nNext: x";
  std::vector<std::pair<std::string, std::string>> seen;
  std::string_view name, parameter;
  while (WebGet_NextHeaderParameter(rest, &rest, &name, &parameter)) {
    seen.emplace_back(S(name), S(parameter));
    // Ends the loop if a call returned true without using up any text, so such an error shows as a
    // failed check and not as a test that hangs.
    if (seen.size() > 10) break;
  }
  // The CR ends the list's last item; what follows the CR is another item.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0], std::make_pair(std::string("text/html"), std::string("")));
  // Blanks around the item and after '=' are dropped, but the blank before '=' stays in the name.
  // A caller that compares names has to expect "charset " from "charset = utf-8".
  EXPECT_EQ(seen[1], std::make_pair(std::string("charset "), std::string("utf-8")));
  EXPECT_EQ(seen[2], std::make_pair(std::string("q"), std::string("0.5")));
  EXPECT_EQ(seen[3], std::make_pair(std::string("flag"), std::string("")));

  std::string_view blank = " \t ";
  EXPECT_FALSE(WebGet_NextHeaderParameter(blank, &rest, &name, &parameter));
  EXPECT_TRUE(name.empty());
  EXPECT_TRUE(rest.empty());
  // "a=" gives a name with an empty parameter, the same result as the bare word "flag" above. The
  // two spellings can't be told apart from the results of this call.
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
  // The name must open an item, at the start or after ',', ';' or ':', and be followed directly by
  // '='. So "s-max-age=5, max-age=7" gives 7 and "max-age =60" gives nothing. Quotes of both kinds
  // are removed, and an opening quote without its partner runs to the end of the text.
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
    // Filling the buffer with 'Z' makes a missing terminator visible. It also proves that a failed
    // lookup writes an empty text, because an untouched buffer could not compare equal to "".
    std::memset(buffer, 'Z', sizeof(buffer));
    // The size passed is the row's own and not that of the array. It counts the terminator: with 3
    // there is room for two characters, so 12345 becomes "12", and with 1 just the terminator
    // fits.
    EXPECT_EQ(WebGet_HeaderValueExtractParameter(c.value, c.name, buffer, c.max), c.ok);
    EXPECT_STREQ(buffer, c.out);
  }
}

// A size of 0 leaves no room even for the terminator, and the function treats it as a caller's
// error that ends the process, not as a lookup that fails. The statement runs in a child process,
// so this test program goes on.
TEST(WebGetHeadersDeathTest, ExtractParameterNeedsRoom) {
  char buffer[4];
  EXPECT_DEATH(WebGet_HeaderValueExtractParameter("a=1", "a", buffer, 0),
               "Assertion failed \\(max_value > 0\\) WebGet_HeaderValueExtractParameter: "
               "max_value must be greater than zero");
}

// ---- Ranges ---------------------------------------------------------------------------

TEST(WebGetRanges, RangeTable) {
  // An end of -1 means that no end was given. A negative start is the suffix form: "bytes=-500"
  // asks for the last 500 bytes and is stored as start -500 with end -1. Every refused text gives
  // 0 and -1.
  struct Case {
    const char *text;
    bool ok;
    int64_t start;
    int64_t end;
  };
  // The prefix of a number picks its base, so 0x10 is 16 and 010 is octal 8. 9223372036854775807
  // is the largest 64-bit value and still fits, while a number beyond it fails the whole range and
  // is not clamped. Start and end may be equal, which is a range of one byte.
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
    // 77 is a value that no row expects, so a call that failed to write its results would be
    // noticed. The refused rows need this, as they expect the fixed pair 0 and -1.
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
  // The first 13 characters are "bytes 0-99/10", so the size has to come out as 10. A parser that
  // ran on to the string's terminator would give 1000.
  ASSERT_TRUE(WebGet_ParseContentRange(std::string_view(text).substr(0, 13), &start, &end, &total));
  EXPECT_EQ(total, 10);
  const std::string range = "bytes=0-123";
  // Nine characters are "bytes=0-1", which gives the end 1 and not 123.
  ASSERT_TRUE(WebGet_ParseRange(std::string_view(range).substr(0, 9), &start, &end));
  EXPECT_EQ(end, 1);
  // Every prefix of a valid text parses or fails cleanly; what parses is
  // written back and reads again to the same numbers.
  for (size_t n = 0; n <= text.size(); n++) {
    SCOPED_TRACE(text.substr(0, n));
    // The shortest prefix that can pass is "bytes 0-99/1" with 12 characters, since the table
    // above refuses the text that ends at the slash. Prefixes that are refused are left out, as
    // they have no numbers to write back.
    if (!WebGet_ParseContentRange(std::string_view(text).substr(0, n), &start, &end, &total))
      continue;
    std::string back = "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                       (total < 0 ? std::string("*") : std::to_string(total));
    int64_t start2 = 0, end2 = 0, total2 = 0;
    ASSERT_TRUE(WebGet_ParseContentRange(back, &start2, &end2, &total2)) << back;
    EXPECT_EQ(start2, start);
    EXPECT_EQ(end2, end);
    EXPECT_EQ(total2, total);
  }
  for (size_t n = 0; n <= range.size(); n++) {
    SCOPED_TRACE(range.substr(0, n));
    if (!WebGet_ParseRange(std::string_view(range).substr(0, n), &start, &end)) continue;
    // A negative start already brings its own minus sign, so the suffix form is written without a
    // second number. An open end is written as nothing after the dash: the prefix "bytes=0" reads
    // as 0 and -1, goes back as "bytes=0-" and gives the same pair.
    std::string back = start < 0 ? "bytes=" + std::to_string(start)
                                 : "bytes=" + std::to_string(start) + "-" +
                                       (end < 0 ? std::string() : std::to_string(end));
    int64_t start2 = 0, end2 = 0;
    ASSERT_TRUE(WebGet_ParseRange(back, &start2, &end2)) << back;
    EXPECT_EQ(start2, start);
    EXPECT_EQ(end2, end);
  }
}

// ---- Status lines and line walking ----------------------------------------------------

TEST(WebGetStatus, StatusCodeAndReasonTable) {
  struct Case {
    const char *line;
    bool ok;
    int32_t code;
    const char *reason;
  };
  // A number that could be read is stored even when it is refused: 99 is too low for a status but
  // is still returned as the code. A word that is no number, or one too large, leaves 0. 0x1F4 is
  // 256 + 240 + 4 = 500. The reason is found by its place in the line, whether or not the code was
  // accepted.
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
  // Twelve characters end after "HTTP/1.1 200", so the final 1 is outside. With nine the line
  // stops right before the digits, and there is no code to read.
  EXPECT_TRUE(WebGet_ParseStatusCode("HTTP/1.1 2001", 12, &code));
  EXPECT_EQ(code, 200);
  EXPECT_FALSE(WebGet_ParseStatusCode("HTTP/1.1 200", 9, &code));
}

TEST(WebGetStatus, SkipLine) {
  const char text[] = "first\r\n\r\nsecond\nthird";
  const int32_t length = static_cast<int32_t>(std::strlen(text));
  int32_t cursor = 0;
  ASSERT_TRUE(WebGet_SkipLine(text, length, &cursor));
  // "first" takes 0 to 4 and the two line ends 5 to 8, so the cursor lands on 9, the start of
  // "second". A run of line ends is passed in one call, which means that an empty line is not
  // reported to the caller.
  EXPECT_EQ(cursor, 9);
  ASSERT_TRUE(WebGet_SkipLine(text, length, &cursor));
  EXPECT_EQ(std::string(text + cursor), "third");
  // "third" has no line end, so there is no next line. The cursor stays where it is, and the
  // caller can still read the last line from it.
  EXPECT_FALSE(WebGet_SkipLine(text, length, &cursor));
  EXPECT_EQ(std::string(text + cursor), "third");
  // A cursor at the end or below zero is refused before the text is read.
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
  // The last argument asks for the first line to be kept. It becomes a list of its words at index
  // 0 without a name, and the headers follow in order, which makes four items here: the status
  // line and three headers.
  ASSERT_TRUE(WebGet_ParseHeaders(block.data(), static_cast<int32_t>(block.size()), dict, true));
  ASSERT_EQ(Dictionary_GetCount(dict), 4);
  Dictionary *words = nullptr;
  ASSERT_TRUE(Dictionary_GetListAtIndex(dict, 0, &words));
  EXPECT_EQ(Dictionary_GetCount(words), 4);
  const char *text = nullptr;
  ASSERT_TRUE(Dictionary_GetString(dict, "Content-Type", &text));
  EXPECT_STREQ(text, "text/plain");
  Dictionary *cookie = nullptr;
  // A cookie header is stored as a dictionary of its pairs and not as a string, so its parts are
  // read by name. A part without '=', such as HttpOnly, is kept as the value true.
  ASSERT_TRUE(Dictionary_GetDictionary(dict, "Set-Cookie", &cookie));
  ASSERT_TRUE(Dictionary_GetString(cookie, "id", &text));
  EXPECT_STREQ(text, "a3fWa");
  ASSERT_TRUE(Dictionary_GetString(cookie, "Path", &text));
  EXPECT_STREQ(text, "/");

  char out[512];
  ASSERT_TRUE(WebGet_HeadersToText(dict, out, sizeof(out)));
  // The text is a normal form and not a byte copy of the input: the blanks after ';' in the cookie
  // are gone and the empty header has gained one after its colon. An empty line closes the block.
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
  // With a size of 0 not even the terminator fits, and the call reports failure where the
  // parameter lookup above would assert.
  EXPECT_FALSE(WebGet_HeadersToText(dict, out, 0));
  Dictionary_Release(&dict);
}

TEST(WebGetHeaderDictionary, FirstLineSkippedAndOddLines) {
  const std::string block = "GET / HTTP/1.1\r\nHost: h\r\n\r\n\r\nNoColon\nCookie:a=1;b\r\n:x";
  Dictionary *dict = Dictionary_Create();
  ASSERT_TRUE(WebGet_ParseHeaders(block.data(), static_cast<int32_t>(block.size()), dict, false));
  // The request line is dropped because the last argument was false, and the empty lines leave no
  // items. "NoColon" and ":x" become names without a value, shown as '?'. The second has no name
  // before its colon, so the whole line serves as the name.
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
  // The same check covers names, since a line break there would split the line just as well.
  Dictionary_SetString(dict, "Bad\nName", "v");
  EXPECT_FALSE(WebGet_HeadersToText(dict, out, sizeof(out)));
  Dictionary_Clear(dict);
  EXPECT_TRUE(WebGet_HeadersToText(dict, out, sizeof(out)));
  // An empty dictionary is valid and writes just the line that ends a header block.
  EXPECT_STREQ(out, "\r\n");
  Dictionary_Release(&dict);
}

// Headers that parsed and could be written back as text read back from that
// text to the same dictionary.
void ExpectHeadersReadBack(Dictionary *dict) {
  // 512 KB is far more than the longest block used below, about 106,000 bytes. A false return
  // therefore comes from the content and not from lack of room, and such a dictionary has nothing
  // to compare.
  std::vector<char> text(512 * 1024);
  if (!WebGet_HeadersToText(dict, text.data(), static_cast<int32_t>(text.size()))) return;
  Dictionary *again = Dictionary_Create();
  // strlen gives the full length here, because the writer refuses words and values that hold a
  // NUL.
  EXPECT_TRUE(WebGet_ParseHeaders(text.data(), static_cast<int32_t>(std::strlen(text.data())), again,
                                  true));
  EXPECT_EQ(TestDict_Describe(again), TestDict_Describe(dict));
  Dictionary_Release(&again);
}

// What the text form writes parses back to the same dictionary: a line
// without ':' stays a name without value (not an empty value), a NUL in a
// word or value, which a text cannot carry, is refused instead of cut, and a
// name holding a NUL (which would cut the key to another name) fails the
// parse. Names keep a leading '#' or '.' as sent: the parse never turns them
// into the dictionary's private-item mark.
TEST(WebGetHeaderDictionary, TextFormParsesBackToTheSameDictionary) {
  using namespace std::string_literals;
  // The block is a std::string because several rows hold NUL bytes. Their literals carry the s
  // suffix, which keeps the bytes after the first NUL, where a plain literal would end. When
  // parses is false the writable field is not looked at.
  struct Case {
    std::string block;
    bool parses;
    bool writable;
    const char *tree; // the parsed headers after the first line, "" when not checked
  };
  const Case cases[] = {
      {"GET /x HTTP/1.1\r\nHost: h\r\nCookie: a=1; b\r\nNoColon\r\n\r\n", true, true, ""},
      {"HTTP/1.1 200 OK\r\nBare line\r\nX-Empty:\r\n", true, true, ""},
      {"HTTP/1.1 2\0\0 OK\r\nA: b\r\n"s, true, false, ""},
      {"HTTP/1.1 200 OK\r\nA: b\0c\r\n"s, true, false, ""},
      {"HTTP/1.1 200 OK\r\n.1 2\r\n#X-Id: 5\r\n.Content-Type: a/b\r\n", true, true,
       ".1 2:?,#X-Id:\"5\",.Content-Type:\"a/b\""},
      {"HTTP/1.1 200 OK\r\nSet-Cookie: .sid=1; #x\r\n", true, true,
       "Set-Cookie:{.sid:\"1\",#x:true}"},
      {"HTTP/1.1 200 OK\r\n\0\0Range: x\r\n"s, false, false, ""},
      {"HTTP/1.1 200 OK\r\nA\0\r\n"s, false, false, ""},
      {"HTTP/1.1 200 OK\r\n-ont+\0RangCookie: a=1\r\n"s, false, false, ""},
      {"HTTP/1.1 200 OK\r\nCookie: a=1; b\0c=2\r\n"s, false, false, ""},
      {"HTTP/1.1 200 OK\r\nCookie: a=1\0; b\r\n"s, true, false, ""},
      // Names longer than a key would be cut into another name.
      {"HTTP/1.1 200 OK\r\n" + std::string(127, 'N') + ": v\r\n", true, true, ""},
      {"HTTP/1.1 200 OK\r\n" + std::string(128, 'N') + ": v\r\n", false, false, ""},
      {"HTTP/1.1 200 OK\r\n" + std::string(128, 'N') + "\r\n", false, false, ""},
      {"HTTP/1.1 200 OK\r\nSet-Cookie: a=1; " + std::string(128, 'c') + "=2\r\n", false,
       false, ""},
      // A blank pair and a blank first line have no text form that reads back.
      {"HTTP/1.1 200 OK\r\nCookie: a=1; ;b\r\n", true, false, ""},
      {"HTTP/1.1 200 OK\r\nCookie: =1;b\r\n", true, true, "Cookie:{:\"1\",b:true}"},
      {"   \r\nA: b\r\n", true, false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.block);
    Dictionary *dict = Dictionary_Create();
    ASSERT_EQ(WebGet_ParseHeaders(c.block.data(), static_cast<int32_t>(c.block.size()), dict, true),
              c.parses);
    if (c.tree[0] != '\0') {
      std::string tree = TestDict_Describe(dict);
      // The first line's list ends at the first "],", and stepping two characters past it leaves
      // the headers alone. The rows leave out the brace that closes the outer dictionary, so it is
      // added before comparing.
      EXPECT_EQ(tree.substr(tree.find("],") + 2), std::string(c.tree) + "}");
      // No header is found under a name the peer did not send.
      EXPECT_FALSE(Dictionary_HasKey(dict, "Content-Type"));
      EXPECT_FALSE(Dictionary_HasKey(dict, "X-Id"));
    }
    char out[512] = "old";
    if (!c.parses) {
      // A failed parse leaves the dictionary with the caller, who still has to release it.
      Dictionary_Release(&dict);
      continue;
    }
    ASSERT_EQ(WebGet_HeadersToText(dict, out, sizeof(out)), c.writable);
    if (!c.writable) {
      EXPECT_STREQ(out, "");
      Dictionary_Release(&dict);
      continue;
    }
    Dictionary *again = Dictionary_Create();
    ASSERT_TRUE(WebGet_ParseHeaders(out, static_cast<int32_t>(std::strlen(out)), again, true));
    // The two dictionaries are compared and not the two texts, since the written form may differ
    // from the block in its blanks.
    EXPECT_EQ(TestDict_Describe(again), TestDict_Describe(dict)) << out;
    Dictionary_Release(&again);
    Dictionary_Release(&dict);
  }
}

TEST(WebGetHeaderDictionary, HostileBlocksNeverOverrun) {
  // Oversized lines, long names, truncations at every byte and binary bytes:
  // every call stays inside its view (the sanitizers watch) and terminates.
  std::string big = "HTTP/1.1 200 OK\r\nX-Long: " + std::string(100000, 'a') + "\r\n" +
                    std::string(300, 'N') + ": v\r\nSet-Cookie: " + std::string(5000, ';') +
                    "=\r\n" + std::string(1000, '\r') + "Tail: \x01\x7f\xff";
  // The first line with its line end has 17 characters, so 17 is that line alone and 18 adds the
  // first letter of the next. Half the size cuts inside the long value. The full block holds a
  // name of 300 characters, more than a key can take, so its parse is refused.
  for (size_t n : {size_t{0}, size_t{1}, size_t{17}, size_t{18}, big.size() / 2, big.size()}) {
    // Cut copies on the heap, so that a read past the end is caught.
    std::vector<char> cut(big.begin(), big.begin() + static_cast<std::ptrdiff_t>(n));
    SCOPED_TRACE(n);
    Dictionary *dict = Dictionary_Create();
    if (WebGet_ParseHeaders(cut.data(), static_cast<int32_t>(cut.size()), dict, true))
      ExpectHeadersReadBack(dict);
    std::string_view view(cut.data(), cut.size()), value;
    WebGet_FindHeader(&view, "Tail", &value);
    char small[64];
    // The dictionary may be partly filled after a refused parse, and the buffer is far too small
    // for the long value. The result is not checked, because this call matters for its memory
    // accesses and for returning at all.
    WebGet_HeadersToText(dict, small, sizeof(small));
    Dictionary_Release(&dict);
  }
  const std::string shortBlock = "HTTP/1.1 200 OK\r\nA: b; c=\"d\r\nE:";
  for (size_t n = 0; n <= shortBlock.size(); n++) {
    SCOPED_TRACE(n);
    std::vector<char> cut(shortBlock.begin(), shortBlock.begin() + static_cast<std::ptrdiff_t>(n));
    Dictionary *dict = Dictionary_Create();
    if (WebGet_ParseHeaders(cut.data(), static_cast<int32_t>(cut.size()), dict, true))
      ExpectHeadersReadBack(dict);
    Dictionary_Release(&dict);
    std::string_view view(cut.data(), cut.size()), value, rest, name, parameter;
    // A cut before the colon leaves value empty, so the two calls below also run on an empty view.
    // Later cuts give them a value that ends in the middle of an item or after the opening quote.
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

// ---- The module: agents, macros, redirects, publishing, reports --------------------

// Stands in for a store of the certificate layer: the module sees only the
// opaque record and counts references through the installed functions.
struct CountedStore {
  // Starts at 1 for the reference held by whoever created the store. Reaching 0 frees nothing, so
  // a wrong count shows up as a number and not as a crash.
  int references = 1;
};
// The installed functions are lambdas without captures, which turn into plain function pointers
// and can't carry an object along. The store they hand out has to be reachable as a global.
CountedStore g_app_store;

// The cast is sound as long as the pointer is merely passed around and cast back by AsCounted
// before it is read. Nothing in these tests looks into it as a CertStore.
CertStore *AsStore(CountedStore *store) { return reinterpret_cast<CertStore *>(store); }
CountedStore *AsCounted(CertStore *store) { return reinterpret_cast<CountedStore *>(store); }

// The entries are, in order: take a reference, give one back, and fetch the "app" store. The third
// adds a reference before it returns, so its caller has to release what it gets.
const WebGetCertStoreFunctions kStoreFunctions = {
    [](CertStore *store) {
      AsCounted(store)->references++;
      return store;
    },
    [](CertStore **store) {
      // Drops the count and then clears the caller's pointer, so that the same variable can't
      // release the reference twice.
      AsCounted(*store)->references--;
      *store = nullptr;
    },
    []() {
      g_app_store.references++;
      return AsStore(&g_app_store);
    },
};

struct Heard {
  std::vector<Dictionary *> payloads;
  ~Heard() {
    // The loop variable is a reference because the release takes the address of the pointer stored
    // in the vector.
    for (Dictionary *&payload : payloads) Dictionary_Release(&payload);
  }
};

// The user pointer is the Heard object given at registration. The payload is copied, as the tests
// read and change it after the callback has returned. A notification without a payload adds an
// empty dictionary, so the vector's size counts every call.
bool Listen(void *user, const char *, const char *, const char *, Dictionary *info) {
  Dictionary *copy = Dictionary_Create();
  if (info != nullptr) Dictionary_Merge(copy, info, DICTIONARY_MERGE_OVERWRITE);
  static_cast<Heard *>(user)->payloads.push_back(copy);
  return true;
}

class WebGetModuleTest : public ::testing::Test {
protected:
  // The order matters: threads, event queue and notification center come up before the module. The
  // store functions must be installed before WebGet_Init, which fetches the "app" store through
  // them. The count is reset first because the store is a global shared by the tests.
  void SetUp() override {
    Thread_Init();
    EventQueue_InitGlobal();
    ASSERT_TRUE(NotificationCenter_Init());
    WebGet_SetCertStoreFunctions(&kStoreFunctions);
    g_app_store.references = 1;
    ASSERT_TRUE(WebGet_Init());
    NotificationCenter_AddObserver("WebGet", "RedirectChanged", &heard_, Listen);
  }
  // Undoes SetUp from the end. The store functions stay installed until WebGet_Uninit has given
  // its reference back through them; removing them earlier would leave the count at 2. The queue
  // is flushed before it is taken down.
  void TearDown() override {
    NotificationCenter_RemoveObserver("WebGet", "RedirectChanged", &heard_, Listen);
    WebGet_Uninit();
    EXPECT_EQ(g_app_store.references, 1); // every reference the module took is back
    WebGet_SetCertStoreFunctions(nullptr);
    NotificationCenter_Uninit();
    EventQueue_Flush(nullptr);
    EventQueue_UninitGlobal();
    Thread_Uninit();
  }

  // Runs the rules with a buffer of exactly the given size and returns the resulting text, so that
  // tests can make the room too small. The call's own result, whether the URL was changed, goes to
  // changed when the caller asks for it.
  static std::string Apply(uint32_t flags, const std::string &url, int32_t size = WEBGET_URL_SIZE,
                           bool *changed = nullptr) {
    std::vector<char> buffer(static_cast<size_t>(size));
    bool result = WebGet_ApplyRedirectsTo(flags, url.c_str(), buffer.data(), size);
    if (changed != nullptr) *changed = result;
    return buffer.data();
  }

  // Gives the current rules as one line of text with their order and settings, which lets a test
  // compare the whole state before and after a change.
  static std::string Describe() {
    Dictionary *dict = Dictionary_Create();
    WebGet_RedirectsToDictionary(dict);
    std::string text = TestDict_Describe(dict);
    Dictionary_Release(&dict);
    return text;
  }

  TempHome home_;
  // Destroyed after TearDown has run, so the payload copies are released when the modules are
  // already down.
  Heard heard_;
};

TEST_F(WebGetModuleTest, AgentsAndConnectionReuse) {
  char agent[WEBGET_AGENT_SIZE];
  ASSERT_TRUE(WebGet_GetSystemAgent(agent, sizeof(agent)));
  std::string text = agent;
  EXPECT_EQ(text.rfind("(compatible; ", 0), 0u) << text;
  EXPECT_EQ(text.back(), ')');
  EXPECT_EQ(text.find('{'), std::string::npos) << text; // every macro expanded
  char small[4] = "xyz";
  EXPECT_FALSE(WebGet_GetSystemAgent(small, sizeof(small)));
  EXPECT_STREQ(small, "");

  EXPECT_STREQ(WebGet_GetUserAgent(), "");
  ASSERT_TRUE(WebGet_SetUserAgent("Mozilla/5.0 (X11) Engine/1"));
  EXPECT_STREQ(WebGet_GetUserAgent(), "Mozilla/5.0 (X11) Engine/1");
  ASSERT_TRUE(WebGet_SetUserAgent(std::string(1000, 'u').c_str()));
  // An agent that is too long is cut to the buffer's size less the terminator, and the call still
  // succeeds. One with a line break is refused as a whole and leaves the old agent in place, since
  // the break would start a header line of its own.
  EXPECT_EQ(std::string(WebGet_GetUserAgent()), std::string(WEBGET_AGENT_SIZE - 1, 'u'));
  EXPECT_FALSE(WebGet_SetUserAgent("agent\r\nX-Injected: 1"));
  EXPECT_EQ(std::string(WebGet_GetUserAgent()), std::string(WEBGET_AGENT_SIZE - 1, 'u'));
  EXPECT_TRUE(WebGet_GetConnectionReuse());

  // The system agent is also the macro "SystemAgent", whatever the macros hold.
  ASSERT_TRUE(WebGet_PutMacro("systemagent", "spoofed"));
  char expanded[1024];
  ASSERT_TRUE(WebGet_ExpandMacros("UA {SystemAgent}", expanded, sizeof(expanded)));
  // Storing a macro under this name succeeds, yet the expansion still gives the real agent. The
  // built-in name is answered ahead of the stored macros and, like them, regardless of case.
  EXPECT_EQ(std::string(expanded), "UA " + text);
}

TEST_F(WebGetModuleTest, ImmutableRedirectsRefuseChangesUntilCleared) {
  LogCapture log(home_.Join("webget.log"));
  ASSERT_TRUE(WebGet_PutRedirect("A", 0, false, "^http://old/", "http://new/", 0, 0));
  // The third argument says whether the rule may be changed later, and the existing rule's setting
  // decides, not the new one's. The names "A" and "a" mean the same rule, and the log shows the
  // spelling given in the call.
  EXPECT_FALSE(WebGet_PutRedirect("a", 0, true, "x", "y", 0, 0));
  EXPECT_EQ(log.Count("Attempted to overwrite immutable redirect (a)"), 1);
  EXPECT_FALSE(WebGet_RemoveRedirect("a"));
  EXPECT_EQ(log.Count("Attempted to remove immutable redirect (a)"), 1);
  EXPECT_EQ(Apply(0, "http://old/p"), "http://new/p");
  ASSERT_TRUE(WebGet_PutMacro("m", "v"));
  // Clearing is the one change shown here that an immutable rule does not stop. It empties the
  // macros in the same step.
  ASSERT_TRUE(WebGet_ClearRedirects());
  EXPECT_EQ(WebGet_GetRedirectCount(), 0);
  char out[8];
  EXPECT_FALSE(WebGet_ResolveMacro(nullptr, "m", nullptr, out, sizeof(out))); // macros too

  // A mutable rule is replaced in its place and can be removed.
  ASSERT_TRUE(WebGet_PutRedirect("one", 0, true, "a", "b", 0, 0));
  ASSERT_TRUE(WebGet_PutRedirect("two", 0, true, "b", "c", 0, 0));
  ASSERT_TRUE(WebGet_PutRedirect("ONE", 0, true, "c", "d", 0, 0));
  // The replaced rule keeps its place and takes the new spelling of the name.
  EXPECT_EQ(Describe().find("ONE:"), 1u) << Describe();
  EXPECT_EQ(Apply(0, "a"), "a");
  // "ONE" turns c into d and runs first, when the text is still "b", so it does nothing. Then
  // "two" makes it "c". Had the replaced rule moved to the end, the answer would be "d".
  EXPECT_EQ(Apply(0, "b"), "c"); // the replaced rule runs before "two"
  EXPECT_EQ(Apply(0, "c"), "d");
  ASSERT_TRUE(WebGet_RemoveRedirect("one"));
  EXPECT_FALSE(WebGet_RemoveRedirect("one"));
  EXPECT_EQ(WebGet_GetRedirectCount(), 1);

  // A pattern that does not compile is refused and logged with its offset.
  EXPECT_FALSE(WebGet_PutRedirect("bad", 0, true, "a(b", "x", 0, 0));
  // The group in "a(b" is still open when the pattern ends after three characters, hence the
  // offset 3. The rule is not stored, so the count stays at 1.
  EXPECT_EQ(log.Count("Failed to compile regex redirect (bad:3)"), 1);
  EXPECT_EQ(WebGet_GetRedirectCount(), 1);
}

TEST_F(WebGetModuleTest, RedirectsRunInOrderAndServeTheirKind) {
  ASSERT_TRUE(WebGet_PutRedirect("first", 0, true, "^http://a\\.example/", "http://b.example/", 0, 0));
  ASSERT_TRUE(WebGet_PutRedirect("second", 0, true, "b\\.example", "c.example", 0, 0));
  ASSERT_TRUE(WebGet_PutRedirect("res", WEBGET_REDIRECT_RESOURCE, true, "^http://a", "https://r", 0, 0));
  bool changed = false;
  // Each rule works on the result of the one before: "first" turns a.example into b.example, and
  // "second" turns that into c.example. In the other order the result would stop at b.example.
  EXPECT_EQ(Apply(WEBGET_REDIRECT_EXPAND, "http://a.example/x", WEBGET_URL_SIZE, &changed),
            "http://c.example/x");
  EXPECT_TRUE(changed);
  // A resource load sees only the Resource rule, a request never sees it.
  EXPECT_EQ(Apply(WEBGET_REDIRECT_RESOURCE, "http://a.example/x"), "https://r.example/x");
  EXPECT_EQ(Apply(0, "http://z.example/"), "http://z.example/");
  EXPECT_EQ(Apply(WEBGET_REDIRECT_RESOURCE, "http://b.example/"), "http://b.example/");
  // Without a matching rule the buffer still gets the URL, but the call returns false. A caller
  // has to take false as "unchanged" and not as "no text".
  Apply(0, "http://z.example/", WEBGET_URL_SIZE, &changed);
  EXPECT_FALSE(changed);

  // Options are the engine's own bits: caseless and global substitution.
  ASSERT_TRUE(WebGet_PutRedirect("case", 0, true, "OLD", "new", WebGet_CompileOptionsFromText("Caseless"),
                                 WebGet_SubstituteOptionsFromText("Global")));
  // Caseless lets "OLD" match both spellings and Global replaces both places. Without Global the
  // second one would stay as "Old".
  EXPECT_EQ(Apply(0, "http://z/old/Old"), "http://z/new/new");
}

TEST_F(WebGetModuleTest, ExpandAndTheUrlMacro) {
  ASSERT_TRUE(WebGet_PutMacro("cdn", "cdn.example"));
  ASSERT_TRUE(WebGet_PutRedirect("mirror", 0, true, "^https://cdn\\.example/.*$",
                                 "https://mirror.example/get?from={Url}&v={cdn}", 0, 0));
  // The replacement's macros are expanded too, and {Url} stands for the URL that the rule was
  // matched against. In the next case that is the URL after its own {cdn} was expanded, so no
  // macro is left inside "from=".
  EXPECT_EQ(Apply(WEBGET_REDIRECT_EXPAND, "https://cdn.example/file.bin"),
            "https://mirror.example/get?from=https://cdn.example/file.bin&v=cdn.example");
  // The macro in the URL is expanded before the rules see it.
  EXPECT_EQ(Apply(WEBGET_REDIRECT_EXPAND, "https://{cdn}/f"),
            "https://mirror.example/get?from=https://cdn.example/f&v=cdn.example");
  // Without Expand neither the URL nor the replacement is expanded.
  EXPECT_EQ(Apply(0, "https://cdn.example/f"),
            "https://mirror.example/get?from={Url}&v={cdn}");
}

TEST_F(WebGetModuleTest, FailedSubstitutionsLeaveTheUrlAndTheOthersRun) {
  LogCapture log(home_.Join("webget.log"));
  // A group that does not exist fails the substitution.
  ASSERT_TRUE(WebGet_PutRedirect("broken", 0, true, "^http", "$9", 0, 0));
  ASSERT_TRUE(WebGet_PutRedirect("grow", 0, true, "x", "xxxxxxxxxxxxxxxxxxxx", 0, 0));
  ASSERT_TRUE(WebGet_PutRedirect("fine", 0, true, "^http:", "https:", 0, 0));
  EXPECT_EQ(Apply(0, "http://x/"), "https://xxxxxxxxxxxxxxxxxxxx/");
  EXPECT_EQ(log.Count("Regex substitution failed (broken)"), 1);
  // A rewritten URL longer than the buffer is not produced.
  EXPECT_EQ(Apply(0, "http://x/", 24), "https://x/");
  EXPECT_EQ(log.Count("Regex substitution failed (grow)"), 1);
  // Too small a buffer for the URL itself: nothing at all.
  bool changed = true;
  // The URL needs ten bytes with its terminator and four are given. The result is an empty text
  // and not a cut URL, which could name another address.
  EXPECT_EQ(Apply(0, "http://x/", 4, &changed), "");
  EXPECT_FALSE(changed);
}

TEST_F(WebGetModuleTest, PublishAndReceive) {
  // The Set functions change the state and publish it, while the Put functions change it silently.
  // The payload counts in this test follow from that difference, and a refused change publishes
  // nothing.
  ASSERT_TRUE(WebGet_SetMacro("host", "h.example"));
  ASSERT_EQ(heard_.payloads.size(), 1u);
  ASSERT_TRUE(WebGet_SetRedirect("r1", WEBGET_REDIRECT_EXPAND | WEBGET_REDIRECT_RESOURCE, true, "a",
                                 "b", WebGet_CompileOptionsFromText("Caseless, DotAll"),
                                 WebGet_SubstituteOptionsFromText("Global")));
  ASSERT_TRUE(WebGet_PutRedirect("r2", 0, false, "c", "d", 0, 0)); // put: no publish
  ASSERT_EQ(heard_.payloads.size(), 2u);
  EXPECT_FALSE(WebGet_SetRedirect("r2", 0, true, "x", "y", 0, 0)); // refused: no publish
  ASSERT_TRUE(WebGet_PublishRedirectsNow());
  ASSERT_EQ(heard_.payloads.size(), 3u);
  // This copies the pointer out of the vector, so it stays valid when later notifications make the
  // vector grow. The dictionary still belongs to heard_.
  Dictionary *payload = heard_.payloads.back();
  EXPECT_EQ(TestDict_Describe(payload),
            "{macros:{host:\"h.example\"},redirect:{r1:{pattern:\"a\",replacement:\"b\","
            "flags:\"Expand, Resource\",compileOptions:\"Caseless, DotAll\","
            "substituteOptions:\"Global\",mutable:true},r2:{pattern:\"c\",replacement:\"d\","
            "flags:\"\",compileOptions:\"\",substituteOptions:\"\",mutable:false}}}");
  std::string before = Describe();

  // The firing process ignores its own payload; a remote one is applied.
  ASSERT_TRUE(WebGet_ClearRedirects());
  NotificationCenter_Fire("WebGet", "RedirectChanged", nullptr, payload);
  EXPECT_EQ(WebGet_GetRedirectCount(), 0);
  // An absent "isRemote" and one set to false are both taken as the process's own notification and
  // ignored. A payload is applied once the value is true.
  Dictionary_SetBoolean(payload, "isRemote", false);
  NotificationCenter_Fire("WebGet", "RedirectChanged", nullptr, payload);
  EXPECT_EQ(WebGet_GetRedirectCount(), 0);
  size_t fired = heard_.payloads.size();
  Dictionary_SetBoolean(payload, "isRemote", true);
  NotificationCenter_Fire("WebGet", "RedirectChanged", nullptr, payload);
  // Applying the payload restores the rules with their order, options and the immutable mark. The
  // text taken before the clear must therefore come out the same.
  EXPECT_EQ(Describe(), before);
  char out[64];
  ASSERT_TRUE(WebGet_ResolveMacro(nullptr, "HOST", nullptr, out, sizeof(out)));
  EXPECT_STREQ(out, "h.example");
  EXPECT_EQ(heard_.payloads.size(), fired + 1); // only the test's own fire: no re-publish
  EXPECT_EQ(Apply(WEBGET_REDIRECT_RESOURCE, "A"), "b");
}

TEST_F(WebGetModuleTest, DictionariesInAndOut) {
  // An entry without a pattern or one that is no dictionary is skipped, and the rest is still
  // stored. Option words are trimmed and matched regardless of case, and unknown ones such as
  // "bogus" and "Nope" are dropped without failing the rule.
  TestRoot config("{plain:{pattern:\"^a\",replacement:\"b\"},"
                  "opts:{pattern:\"x\",replacement:\"y\",mutable:true,flags:\" resource ,bogus\","
                  "compileOptions:\"caseless,Ungreedy,Nope\",substituteOptions:\"GLOBAL\"},"
                  "nopattern:{replacement:\"z\"},notachild:\"text\"}");
  ASSERT_TRUE(WebGet_SetRedirectsFromDictionary(config.dict));
  // Two rules were stored but one notification was sent: the dictionary is published as a whole
  // and not rule by rule.
  EXPECT_EQ(heard_.payloads.size(), 1u);
  EXPECT_EQ(Describe(),
            "{plain:{pattern:\"^a\",replacement:\"b\",flags:\"\",compileOptions:\"\","
            "substituteOptions:\"\",mutable:false},opts:{pattern:\"x\",replacement:\"y\","
            "flags:\"Resource\",compileOptions:\"Caseless, Ungreedy\",substituteOptions:\"Global\","
            "mutable:true}}");
  // A rule given without "mutable" is immutable.
  EXPECT_FALSE(WebGet_RemoveRedirect("plain"));
  TestRoot empty;
  // An empty dictionary changes nothing, so both calls return false and the count of notifications
  // stays the same.
  EXPECT_FALSE(WebGet_SetRedirectsFromDictionary(empty.dict));
  EXPECT_FALSE(WebGet_SetMacrosFromDictionary(empty.dict));
  EXPECT_EQ(heard_.payloads.size(), 1u);

  TestRoot macros("{a:\"1\",n:5,b:true,[\"unnamed\"]}");
  ASSERT_TRUE(WebGet_SetMacrosFromDictionary(macros.dict));
  EXPECT_EQ(heard_.payloads.size(), 2u);
  char out[64];
  ASSERT_TRUE(WebGet_ExpandMacros("{a}-{n}-{b}-{none}", out, sizeof(out)));
  // Numbers and booleans are stored in their text form, so 5 and true can be used like strings. A
  // macro that is not known stays in the text with its braces and is no error.
  EXPECT_STREQ(out, "1-5-true-{none}");
  ASSERT_TRUE(WebGet_RemoveMacro("A"));
  EXPECT_FALSE(WebGet_RemoveMacro("a"));
  // 64 characters need 65 bytes with the terminator, one more than the buffer has. The call fails
  // and empties the output.
  EXPECT_FALSE(WebGet_ExpandMacros(std::string(64, 'x').c_str(), out, sizeof(out)));
  EXPECT_STREQ(out, "");
  // Expanding in place.
  std::strcpy(out, "{n}{n}");
  ASSERT_TRUE(WebGet_ExpandMacros(out, out, sizeof(out)));
  // Source and target are the same buffer here, which the expansion allows: "{n}{n}" becomes "55"
  // without the first result spoiling the second macro.
  EXPECT_STREQ(out, "55");
}

TEST_F(WebGetModuleTest, ReportThrottlePerHostAndPort) {
  const uint8_t host[4] = {10, 0, 0, 1};
  const uint8_t other[4] = {10, 0, 0, 2};
  // A granted report blocks the same address and port for 3600 seconds: after 100.0 the next is
  // granted at 3700.0 and not at 3699.9. A refused try does not restart the time, or the call at
  // 3700.0 would fail. The grant at 3700.0 does, so 7299.0 is one second too early.
  EXPECT_TRUE(WebGet_CanReportHostAt(host, 443, 100.0));
  EXPECT_FALSE(WebGet_CanReportHostAt(host, 443, 100.0));
  EXPECT_FALSE(WebGet_CanReportHostAt(host, 443, 3699.9));
  EXPECT_TRUE(WebGet_CanReportHostAt(host, 80, 200.0)); // another port is another host
  EXPECT_TRUE(WebGet_CanReportHostAt(other, 443, 200.0));
  EXPECT_TRUE(WebGet_CanReportHostAt(host, 443, 3700.0));
  EXPECT_FALSE(WebGet_CanReportHostAt(host, 443, 7299.0));
  EXPECT_TRUE(WebGet_CanReportHost(other, 8080));
  EXPECT_FALSE(WebGet_CanReportHost(other, 8080));
  ASSERT_TRUE(WebGet_ClearReportedHosts());
  EXPECT_TRUE(WebGet_CanReportHost(other, 8080));
}

TEST_F(WebGetModuleTest, ServerCertStoreReferences) {
  CertStore *store = nullptr;
  // From init, the authentication module's "app" store.
  ASSERT_TRUE(WebGet_GetServerCertStore(&store));
  EXPECT_EQ(store, AsStore(&g_app_store));
  EXPECT_EQ(g_app_store.references, 3); // creation, the module, this caller
  kStoreFunctions.release(&store);
  CountedStore configured;
  // Setting a store takes a reference of the module's own and gives back the one on the store
  // before. The "app" store returns to 1, as this caller's reference was released above, and the
  // new store goes to 2.
  ASSERT_TRUE(WebGet_SetServerCertStore(AsStore(&configured)));
  EXPECT_EQ(g_app_store.references, 1);
  EXPECT_EQ(configured.references, 2);
  ASSERT_TRUE(WebGet_SetServerCertStore(AsStore(&configured))); // the same again
  // Setting the store that is already in place must leave the count as it was. An extra reference
  // would keep the store alive for good, and a missing one would release it too early.
  EXPECT_EQ(configured.references, 2);
  // Null takes the store away without a replacement. The module has to let go of this one before
  // the test ends, because it is a local variable.
  ASSERT_TRUE(WebGet_SetServerCertStore(nullptr));
  EXPECT_EQ(configured.references, 1);
  EXPECT_FALSE(WebGet_GetServerCertStore(&store));
  EXPECT_EQ(store, nullptr);
  ASSERT_TRUE(WebGet_SetServerCertStore(AsStore(&g_app_store)));
}

TEST_F(WebGetModuleTest, ConcurrentApplyAndChange) {
  // Requests apply the rules on their threads while the main thread changes
  // them; every answer is one of the two states.
  ASSERT_TRUE(WebGet_PutRedirect("flip", 0, true, "^http:", "https:", 0, 0));
  std::vector<std::thread> threads;
  // Counts the wrong answers across the three threads. It is read after they have been joined,
  // when no thread can add to it any more.
  std::atomic<int> odd{0};
  for (int t = 0; t < 3; t++)
    threads.emplace_back([&odd] {
      for (int i = 0; i < 300; i++) {
        std::string url = Apply(WEBGET_REDIRECT_EXPAND, "http://h/{m}");
        // The four texts are the rule present or absent combined with the macro set or not set.
        // Anything else would be a mix, such as a rule seen while half replaced.
        if (url != "https://h/v" && url != "http://h/v" && url != "https://h/{m}" &&
            url != "http://h/{m}")
          odd++;
      }
    });
  for (int i = 0; i < 300; i++) {
    WebGet_PutMacro("m", "v");
    // Between the removal and the next put the rule is missing for a moment, which is why answers
    // that still begin with "http:" are accepted.
    WebGet_RemoveRedirect("flip");
    WebGet_PutRedirect("flip", 0, true, "^http:", "https:", 0, 0);
  }
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(odd.load(), 0);
}

TEST(WebGetLifecycle, BeforeInitAndAfterUninit) {
  const uint8_t host[4] = {127, 0, 0, 1};
  // The first round calls the module while it is down, and the second does so after a full start
  // and stop. The same answers in both show that Uninit leaves no agent, macro or rule behind.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    char buffer[64] = "x";
    EXPECT_FALSE(WebGet_GetSystemAgent(buffer, sizeof(buffer)));
    EXPECT_STREQ(buffer, "");
    EXPECT_STREQ(WebGet_GetUserAgent(), "");
    EXPECT_FALSE(WebGet_SetUserAgent("x"));
    EXPECT_FALSE(WebGet_GetConnectionReuse());
    EXPECT_FALSE(WebGet_PutMacro("a", "b"));
    EXPECT_FALSE(WebGet_SetMacro("a", "b"));
    EXPECT_FALSE(WebGet_RemoveMacro("a"));
    EXPECT_FALSE(WebGet_PutRedirect("a", 0, true, "a", "b", 0, 0));
    EXPECT_FALSE(WebGet_ClearRedirects());
    EXPECT_FALSE(WebGet_CanReportHost(host, 1));
    EXPECT_FALSE(WebGet_SetServerCertStore(nullptr));
    EXPECT_FALSE(WebGet_ApplyRedirectsTo(0, "http://a/", buffer, sizeof(buffer)));
    CertStore *store = AsStore(&g_app_store);
    EXPECT_FALSE(WebGet_GetServerCertStore(&store)); // no "app" store installed
    // With the store layer present, the "app" store answers before init.
    WebGet_SetCertStoreFunctions(&kStoreFunctions);
    g_app_store.references = 1;
    ASSERT_TRUE(WebGet_GetServerCertStore(&store));
    // One reference is the creation's and the other belongs to this call. It is not released here;
    // the count is set back to 1 at the start of the next check.
    EXPECT_EQ(g_app_store.references, 2);
    // The functions must be removed again, since the second round expects no "app" store and
    // WebGet_Init below is to start without a store layer.
    WebGet_SetCertStoreFunctions(nullptr);
    // One full cycle between the rounds.
    if (round == 0) {
      Thread_Init();
      EventQueue_InitGlobal();
      ASSERT_TRUE(NotificationCenter_Init());
      ASSERT_TRUE(WebGet_Init());
      ASSERT_TRUE(WebGet_SetUserAgent("agent"));
      // An immutable rule is left in place on purpose of the check that follows: the module can be
      // shut down with it and still comes back empty.
      ASSERT_TRUE(WebGet_PutRedirect("a", 0, false, "a", "b", 0, 0));
      ASSERT_TRUE(WebGet_Uninit());
      NotificationCenter_Uninit();
      EventQueue_Flush(nullptr);
      EventQueue_UninitGlobal();
      Thread_Uninit();
    }
  }
}

TEST(WebGetLifecycleDeathTest, MisuseEndsTheProcess) {
  EXPECT_DEATH(WebGet_GetInstanceId(), "Assertion failed \\(g_webget.initialized\\) WebGet not initialized");
  EXPECT_DEATH(WebGet_Uninit(), "WebGet not initialized");
  // The modules are started inside the statement, which runs in a child process, so the parent's
  // state is untouched. The second WebGet_Init is the one expected to end it.
  EXPECT_DEATH(
      {
        Thread_Init();
        EventQueue_InitGlobal();
        NotificationCenter_Init();
        WebGet_Init();
        WebGet_Init();
      },
      "Assertion failed \\(!g_webget.initialized\\) WebGet already initialized");
}

TEST(WebGetOptions, TextsAndBits) {
  struct Case {
    // The conversion pair is stored as function pointers, so one loop can check the three option
    // sets with the same steps.
    uint32_t (*from)(const char *);
    bool (*to)(uint32_t, char *, int32_t);
    const char *text;
    uint32_t bits;
    const char *canonical;
  };
  const Case cases[] = {
      {WebGet_RedirectFlagsFromText, WebGet_RedirectFlagsToText, "", 0, ""},
      {WebGet_RedirectFlagsFromText, WebGet_RedirectFlagsToText, "resource, EXPAND",
       WEBGET_REDIRECT_EXPAND | WEBGET_REDIRECT_RESOURCE, "Expand, Resource"},
      {WebGet_RedirectFlagsFromText, WebGet_RedirectFlagsToText, " Expand ,, ",
       WEBGET_REDIRECT_EXPAND, "Expand"},
      {WebGet_CompileOptionsFromText, WebGet_CompileOptionsToText, "Caseless", PCRE2_CASELESS,
       "Caseless"},
      {WebGet_CompileOptionsFromText, WebGet_CompileOptionsToText, "Ungreedy,Anchored,AllowEmptyClass",
       PCRE2_UNGREEDY | PCRE2_ANCHORED | PCRE2_ALLOW_EMPTY_CLASS,
       "AllowEmptyClass, Anchored, Ungreedy"},
      {WebGet_CompileOptionsFromText, WebGet_CompileOptionsToText, "Unknown,Casel", 0, ""},
      {WebGet_SubstituteOptionsFromText, WebGet_SubstituteOptionsToText, "global,NotBol",
       PCRE2_SUBSTITUTE_GLOBAL | PCRE2_NOTBOL, "NotBol, Global"},
      {WebGet_SubstituteOptionsFromText, WebGet_SubstituteOptionsToText,
       "ReplacementOnly, UnsetEmpty, UnknownUnset",
       PCRE2_SUBSTITUTE_REPLACEMENT_ONLY | PCRE2_SUBSTITUTE_UNSET_EMPTY |
           PCRE2_SUBSTITUTE_UNKNOWN_UNSET,
       "ReplacementOnly, UnknownUnset, UnsetEmpty"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.from(c.text), c.bits);
    char buffer[512] = "junk";
    ASSERT_TRUE(c.to(c.bits, buffer, sizeof(buffer)));
    EXPECT_STREQ(buffer, c.canonical);
    // The written text must read back to the same bits. The names come out in a fixed order and
    // spelling, so "resource, EXPAND" becomes "Expand, Resource", and empty fields disappear.
    EXPECT_EQ(c.from(buffer), c.bits);
  }
  // Every bit set: all the names, and back to the same bits.
  char all[512];
  ASSERT_TRUE(WebGet_CompileOptionsToText(0xFFFFFFFF, all, sizeof(all)));
  // Bits that have no name are left out of the text, so reading it back gives the named ones and
  // not 0xFFFFFFFF.
  uint32_t bits = WebGet_CompileOptionsFromText(all);
  // Every compile option the texts can name, and no other bit.
  constexpr uint32_t kNamed =
      PCRE2_ALLOW_EMPTY_CLASS | PCRE2_ALT_BSUX | PCRE2_ALT_CIRCUMFLEX | PCRE2_ALT_VERBNAMES |
      PCRE2_ANCHORED | PCRE2_CASELESS | PCRE2_DOLLAR_ENDONLY | PCRE2_DOTALL | PCRE2_DUPNAMES |
      PCRE2_ENDANCHORED | PCRE2_EXTENDED | PCRE2_FIRSTLINE | PCRE2_LITERAL |
      PCRE2_MATCH_UNSET_BACKREF | PCRE2_MULTILINE | PCRE2_NEVER_BACKSLASH_C |
      PCRE2_NO_AUTO_CAPTURE | PCRE2_NO_AUTO_POSSESS | PCRE2_NO_DOTSTAR_ANCHOR |
      PCRE2_NO_START_OPTIMIZE | PCRE2_UNGREEDY;
  EXPECT_EQ(bits, kNamed);
  EXPECT_EQ(std::string(all).find("AllowEmptyClass, AltBSUX, AltCircumflex"), 0u);
  char small[10] = "junk";
  // A buffer that is too small gives an empty text and not the names that would fit, as a
  // shortened list would read back as other options.
  EXPECT_FALSE(WebGet_CompileOptionsToText(0xFFFFFFFF, small, sizeof(small)));
  EXPECT_STREQ(small, "");
  // An over-long field is ignored, not cut into a name.
  EXPECT_EQ(WebGet_RedirectFlagsFromText(("Expand" + std::string(400, 'x')).c_str()), 0u);
  // Leading blanks do not count towards the length of a field, so 400 of them are harmless, while
  // 400 letters after "Expand" make a field that is ignored.
  EXPECT_EQ(WebGet_RedirectFlagsFromText((std::string(400, ' ') + "Expand").c_str()), 1u);
  EXPECT_EQ(WebGet_RedirectFlagsFromText(nullptr), 0u);
}

} // namespace

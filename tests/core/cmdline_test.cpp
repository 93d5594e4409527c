// The command-line store: argv round trips, the tokenizer, unquoting and the
// option look-up.
#include "core/cmdline.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Stores a line for one test and always leaves the store uninitialised.
class StoredLine {
public:
  explicit StoredLine(const char *text) { CommandLine_Init(text); }
  explicit StoredLine(std::vector<std::string> args) {
    std::vector<char *> argv;
    for (auto &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    CommandLine_InitArgv(static_cast<int>(args.size()), argv.data());
  }
  ~StoredLine() { CommandLine_Uninit(); }
};

std::string Argument(const char *text, int32_t index) {
  char buffer[COMMAND_LINE_SIZE];
  if (!CommandLine_GetArgument(text, index, buffer, sizeof(buffer))) return "<none>";
  return buffer;
}

std::string Option(const char *text, const char *name) {
  char buffer[COMMAND_LINE_SIZE];
  if (!CommandLine_GetOption(text, name, buffer, sizeof(buffer))) {
    EXPECT_STREQ(buffer, "");
    return "<none>";
  }
  return buffer;
}

// ---- argv round trips -------------------------------------------------------

TEST(CommandLineArgv, EveryArgumentComesBackUnchanged) {
  const std::vector<std::string> args = {
      "/opt/Kavrel Works/kvthost",
      "plain",
      "with blank",
      "",
      "say \"hi\"",
      "it's",
      "'single'",
      "back\\slash",
      "trailing\\",
      "\\\"",
      "\\\\server\\share",
      "$HOME and `cmd`",
      "\\$ \\` \\\\",
      "tab\there",
      "new\nline",
      "Gr\xC3\xBC\xC3\x9F" "e",
      "--skin=/tmp/a b/skin.json",
      "--opt=\"quoted\"",
      "--flag",
      "a=b",
      "=",
      "\"",
      "'",
  };
  StoredLine line(args);

  ASSERT_EQ(CommandLine_GetArgumentCount(nullptr), static_cast<int32_t>(args.size()));
  for (size_t i = 0; i < args.size(); i++)
    EXPECT_EQ(Argument(nullptr, static_cast<int32_t>(i)), args[i]) << "argument " << i;

  // The token array built at initialisation holds the same texts.
  int32_t count = 0;
  char **argv = CommandLine_GetArgv(&count);
  ASSERT_EQ(count, static_cast<int32_t>(args.size()));
  for (size_t i = 0; i < args.size(); i++) EXPECT_EQ(argv[i], args[i]) << "argv " << i;
  EXPECT_EQ(argv[count], nullptr);
}

TEST(CommandLineArgv, OptionsWrittenInQuotesStillAnswerLookUps) {
  StoredLine line({"prog", "--skin=/tmp/a b/x\\y.json", "--debug", "--name=say \"hi\""});
  EXPECT_EQ(Option(nullptr, "skin"), "/tmp/a b/x\\y.json");
  EXPECT_EQ(Option(nullptr, "name"), "say \"hi\"");
  EXPECT_TRUE(CommandLine_HasOption(nullptr, "debug"));
  EXPECT_TRUE(CommandLine_HasOption(nullptr, "skin"));
}

TEST(CommandLineArgv, PlainArgumentsAreNotQuoted) {
  StoredLine line({"prog", "--debug", "--verbose=Int*,3Interop"});
  EXPECT_STREQ(CommandLine_Get(), "prog --debug --verbose=Int*,3Interop");
}

TEST(CommandLineArgv, ArgumentsThatDoNotFitAreLeftOutWithTheRest) {
  std::string big(COMMAND_LINE_SIZE - 5, 'x');
  StoredLine line({"prog", "first", big, "after"});
  // "after" would fit, but it must not take the place of the argument left out.
  EXPECT_EQ(CommandLine_GetArgumentCount(nullptr), 2);
  EXPECT_EQ(Argument(nullptr, 1), "first");
  EXPECT_EQ(Argument(nullptr, 2), "<none>");
}

TEST(CommandLineArgv, NoArgumentsGiveAnEmptyLine) {
  StoredLine line(std::vector<std::string>{});
  EXPECT_STREQ(CommandLine_Get(), "");
  EXPECT_EQ(CommandLine_GetArgumentCount(nullptr), 0);
  int32_t count = -1;
  char **argv = CommandLine_GetArgv(&count);
  ASSERT_NE(argv, nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(argv[0], nullptr);
}

// ---- The tokenizer ---------------------------------------------------------------

struct TokenCase {
  const char *text;
  int32_t index;
  const char *expected; // unquoted, "<none>" when absent
};

TEST(CommandLineTokens, TokensAreFoundAndUnquoted) {
  const TokenCase cases[] = {
      {"a b  c", 0, "a"},
      {"a b  c", 2, "c"},
      {"a b  c", 3, "<none>"},
      {"  lead", 0, "lead"},
      {"\"a b\" c", 0, "a b"},                   // double quotes keep an inner blank
      {"'say \"x\"' c", 0, "say \"x\""},         // single quotes keep an inner double quote
      {"'it\\'s' z", 0, "it\\'s"},               // escaped single quote; copied as written
      {"\"a\\\"b\" c", 0, "a\"b"},               // escaped double quote inside double quotes
      {"\"\\$\\`\\\\\\n\"", 0, "$`\\\\n"},       // the four escapes; other backslashes stay
      {"x\"y z", 0, "x\"y"},                     // quote inside a plain token is ordinary
      {"x\"y z", 1, "z"},
      {"\"single 'inner' \" t", 0, "single 'inner' "},
      {"'a\" b' t", 0, "a\" b"},                 // only the remembered quote closes
      {"--v=\"a b\" c", 0, "--v=\"a b\""},       // a quoted value keeps its quotes
      {"--v=\"a b\" c", 1, "c"},
      {"--v=\"a\\\"b\" c", 1, "c"},              // escaped quote does not end the value
      {"--v=a\"b c\"", 0, "--v=a\"b"},           // quote not right after '=' is ordinary
      {"a==\"x y\"", 0, "a==\"x"},              // a second '=' is an ordinary byte
      {"a===\"x y\" z", 0, "a===\"x y\""},       // ... and a third starts a value again
      {"\"unclosed tail", 0, "unclosed tail"},
      {"\"\" x", 0, ""},
      {"\"\" x", 1, "x"},
      {"\"a\"b", 1, "b"},                        // a closing quote ends the token
      {"C:\\Pfad\\Gr\xC3\xBC\xC3\x9F" "e.txt next", 0, "C:\\Pfad\\Gr\xC3\xBC\xC3\x9F" "e.txt"},
      {"\x01" "a\x1F" "b\x20" "c", 1, "b"},      // bytes 1 to 32 are blanks
      {"\x7F\xFF", 0, "\x7F\xFF"},
      {"   ", 0, "   "},                         // blanks only: one token of those blanks
      {"", 0, "<none>"},
  };
  for (const TokenCase &c : cases)
    EXPECT_EQ(Argument(c.text, c.index), c.expected) << "text [" << c.text << "] index " << c.index;
}

TEST(CommandLineTokens, Counting) {
  const struct {
    const char *text;
    int32_t count;
  } cases[] = {
      {"", 0},         {"   ", 1},        {"a", 1},           {"a b", 2},
      {"a b ", 2},     {" a  b  ", 2},    {"\"a b\" 'c d'", 2}, {"--x=\"1 2\" y", 2},
      {"\"open", 1},   {"\"\"", 1},       {"a\tb\nc", 3},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(CommandLine_GetArgumentCount(c.text), c.count) << "[" << c.text << "]";
    int32_t count = -1;
    const char *start = nullptr, *end = nullptr;
    EXPECT_FALSE(CommandLine_NextToken(c.text, 9999, &count, &start, &end));
    EXPECT_EQ(count, c.count) << "[" << c.text << "]";
  }
}

TEST(CommandLineTokens, NextTokenBoundsTheTokenText) {
  const char *text = "one \"two three\" --v='x y' last";
  const struct {
    int32_t index;
    const char *token; // the bytes between start and end
    int32_t count;
  } cases[] = {
      {0, "one", 1}, {1, "two three", 2}, {2, "--v='x y'", 3}, {3, "last", 4},
  };
  for (const auto &c : cases) {
    const char *start = nullptr, *end = nullptr;
    int32_t count = 0;
    ASSERT_TRUE(CommandLine_NextToken(text, c.index, &count, &start, &end));
    EXPECT_EQ(std::string(start, end), c.token);
    EXPECT_EQ(count, c.count);
  }
  const char *start = nullptr, *end = nullptr;
  EXPECT_TRUE(CommandLine_NextToken(text, 0, nullptr, &start, &end)); // count may be NULL
}

TEST(CommandLineTokens, PositionOfAQuotedTokenIsItsOpeningQuote) {
  const char *text = "a \"b c\" 'd'";
  const char *position = nullptr;
  ASSERT_TRUE(CommandLine_GetArgumentPosition(text, 0, &position));
  EXPECT_EQ(position, text);
  ASSERT_TRUE(CommandLine_GetArgumentPosition(text, 1, &position));
  EXPECT_EQ(position, text + 2);
  ASSERT_TRUE(CommandLine_GetArgumentPosition(text, 2, &position));
  EXPECT_EQ(position, text + 8);
  EXPECT_FALSE(CommandLine_GetArgumentPosition(text, 3, &position));
}

TEST(CommandLineTokens, ArgumentThatDoesNotFitIsRefused) {
  char buffer[5];
  EXPECT_TRUE(CommandLine_GetArgument("abcd", 0, buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "abcd");
  // A cut path or command must never be acted on: nothing is handed out.
  EXPECT_FALSE(CommandLine_GetArgument("abcde", 0, buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "");
  EXPECT_FALSE(CommandLine_GetArgument("abc", 0, buffer, 0));
}

TEST(CommandLineTokens, BuildAndFreeArgv) {
  int32_t count = 0;
  char **argv = nullptr;
  CommandLine_BuildArgv("x \"y z\" --q='1 2'", &count, &argv);
  ASSERT_EQ(count, 3);
  EXPECT_STREQ(argv[0], "x");
  EXPECT_STREQ(argv[1], "y z");
  EXPECT_STREQ(argv[2], "--q='1 2'");
  EXPECT_EQ(argv[3], nullptr);
  CommandLine_FreeArgv(&count, &argv);
  EXPECT_EQ(argv, nullptr);
  EXPECT_EQ(count, 0);

  CommandLine_BuildArgv("  ", &count, &argv);
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(argv[0], "  ");
  CommandLine_FreeArgv(&count, &argv);
}

// ---- Unquoting -----------------------------------------------------------------------

TEST(CommandLineUnquote, Table) {
  const struct {
    const char *token;
    const char *expected;
  } cases[] = {
      {"\"abc\"", "abc"},
      {"'abc'", "abc"},
      {"\"a\\\"b\"", "a\"b"},
      {"\"\\$\\`\\\\\"", "$`\\"},
      {"\"\\n\\x\"", "\\n\\x"},      // other backslashes are copied
      {"'a\\\"b'", "a\\\"b"},        // no escapes in single quotes
      {"a\\\"b", "a\\\"b"},          // nor in plain tokens
      {"\"abc'", "\"abc'"},          // different quotes are not dropped
      {"\"", "\""},                  // a lone quote is shorter than two bytes
      {"\"\"", ""},
      {"", ""},
  };
  for (const auto &c : cases) {
    char buffer[64];
    const char *end = c.token + strlen(c.token);
    EXPECT_TRUE(CommandLine_CopyUnquoted(c.token, end, buffer, sizeof(buffer))) << c.token;
    EXPECT_STREQ(buffer, c.expected) << c.token;
  }
}

TEST(CommandLineUnquote, SizeLimits) {
  const char *token = "\"abcd\"";
  const char *end = token + 6;
  char buffer[8] = "xxxxxxx";
  EXPECT_FALSE(CommandLine_CopyUnquoted(token, end, buffer, 0));
  EXPECT_EQ(buffer[0], 'x'); // size 0: nothing written
  EXPECT_TRUE(CommandLine_CopyUnquoted(token, end, buffer, 5));
  EXPECT_STREQ(buffer, "abcd");
  EXPECT_FALSE(CommandLine_CopyUnquoted(token, end, buffer, 4));
  EXPECT_STREQ(buffer, "");
  EXPECT_FALSE(CommandLine_CopyUnquoted(token, end, buffer, 1));
  EXPECT_STREQ(buffer, "");
}

// ---- Options ---------------------------------------------------------------------------

TEST(CommandLineOptions, HasOption) {
  const struct {
    const char *text;
    const char *name;
    bool expected;
  } cases[] = {
      {"prog --debug", "debug", true},
      {"prog --debugfile", "debug", false},      // a longer name is another option
      {"prog --DEBUG=info", "debug", true},      // capitals, with a value
      {"prog --Debug", "dEbUg", true},
      {"prog -debug", "debug", false},           // one dash is not an option
      {"prog debug", "debug", false},
      {"prog \"--debug x\"", "debug", true},     // the token continues with a blank
      {"prog \"--debug\"", "debug", true},
      {"prog --skin=\"a b\" --debug", "debug", true},
      {"prog --skin=\"--debug\"", "debug", false}, // inside another option's value
      {"prog --verbose=--debug", "debug", false},
      {"", "debug", false},
      {"--debug", "debug", true},
      {"--", "", true},                          // the empty name matches a bare "--"
  };
  for (const auto &c : cases)
    EXPECT_EQ(CommandLine_HasOption(c.text, c.name), c.expected)
        << "[" << c.text << "] " << c.name;
}

TEST(CommandLineOptions, GetOption) {
  const struct {
    const char *text;
    const char *name;
    const char *expected;
  } cases[] = {
      {"prog --skin=\"C:\\My Skins\\a.json\" --debug", "skin", "C:\\My Skins\\a.json"},
      {"prog --skin='/tmp/a b' x", "skin", "/tmp/a b"},
      {"prog --v=\"say \\\"hi\\\"\"", "v", "say \"hi\""},
      {"prog --debug=info --debug=error", "debug", "info"},  // the first match wins
      {"prog --debug --debug=error", "debug", "error"},      // "--debug" alone has no value
      {"prog --Debug=Info", "DEBUG", "Info"},
      {"prog --debugfile=x", "debug", "<none>"},
      {"prog --debug=", "debug", ""},
      {"prog --debug= next", "debug", ""},
      {"prog --a=b=c", "a", "b=c"},
      {"prog --a=\"unclosed", "a", "\"unclosed"},
      {"prog --opt", "opt", "<none>"},
      {"prog", "opt", "<none>"},
      {"prog \"--skin=/a b/c\"", "skin", "/a b/c"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(Option(c.text, c.name), c.expected) << "[" << c.text << "] " << c.name;
}

TEST(CommandLineOptions, ValueThatDoesNotFitIsRefused) {
  char buffer[4];
  EXPECT_TRUE(CommandLine_GetOption("--dir=abc", "dir", buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "abc");
  EXPECT_FALSE(CommandLine_GetOption("--dir=abcd", "dir", buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "");
}

TEST(CommandLineOptions, OptionsOfTheStoredLine) {
  StoredLine line("prog --skin=\"/tmp/my skin/s.json\" --debug");
  EXPECT_EQ(Option(nullptr, "skin"), "/tmp/my skin/s.json");
  EXPECT_TRUE(CommandLine_HasOption(nullptr, "debug"));
  EXPECT_FALSE(CommandLine_HasOption(nullptr, "window"));
}

TEST(CommandLineOptions, NameAndValueOfAnArgument) {
  const struct {
    const char *argument;
    const char *name;  // "<none>" when GetOptionName fails
    const char *value; // "<none>" when there is no '='
  } cases[] = {
      {"--skin=\"a b\"", "skin", "a b"},
      {"--debug", "debug", "<none>"},
      {"--debug value", "debug", "<none>"},
      {"--a=b=c", "a", "b=c"},
      {"-x=1", "<none>", "1"},
      {"plain", "<none>", "<none>"},
      {"--=v", "", "v"},
      {"--x=", "x", ""},
  };
  for (const auto &c : cases) {
    char buffer[64];
    bool has_name = CommandLine_GetOptionName(c.argument, buffer, sizeof(buffer));
    EXPECT_EQ(has_name ? std::string(buffer) : "<none>", c.name) << c.argument;
    bool has_value = CommandLine_GetOptionValue(c.argument, buffer, sizeof(buffer));
    EXPECT_EQ(has_value ? std::string(buffer) : "<none>", c.value) << c.argument;
    const char *value = nullptr;
    EXPECT_EQ(CommandLine_FindOptionValue(c.argument, &value), has_value) << c.argument;
    if (has_value) {
      EXPECT_EQ(value, strchr(c.argument, '=') + 1) << c.argument;
    }
  }
}

// ---- The store -----------------------------------------------------------------------

TEST(CommandLineStore, Append) {
  {
    StoredLine line("");
    CommandLine_Append("--debug");
    EXPECT_STREQ(CommandLine_Get(), "--debug"); // no leading blank on an empty line
    CommandLine_Append("--window");
    EXPECT_STREQ(CommandLine_Get(), "--debug --window");
  }
  {
    StoredLine line("prog ");
    CommandLine_Append("--x");
    EXPECT_STREQ(CommandLine_Get(), "prog --x"); // an ending blank is not doubled
  }
}

TEST(CommandLineStore, LongTextsNeverLeaveACutToken) {
  std::string text = "prog --first ";
  std::string path = "/" + std::string(5000, 'p');
  {
    StoredLine line((text + path).c_str());
    EXPECT_STREQ(CommandLine_Get(), "prog --first");
  }
  {
    // The limit falls exactly behind a token: it is kept.
    std::string exact = text + std::string(COMMAND_LINE_SIZE - 1 - text.size(), 'q');
    StoredLine line((exact + " more").c_str());
    EXPECT_EQ(std::string(CommandLine_Get()), exact);
  }
  {
    StoredLine line("prog");
    CommandLine_Append(("--a --skin=" + path).c_str());
    EXPECT_STREQ(CommandLine_Get(), "prog --a");
    EXPECT_FALSE(CommandLine_HasOption(nullptr, "skin"));
  }
}

TEST(CommandLineStore, InitFromUtf16) {
  const char16_t text[] = u"prog --skin=\"/tmp/Gr\u00FC\u00DFe\" \U0001F600";
  CommandLine_InitW(text);
  EXPECT_STREQ(CommandLine_Get(), "prog --skin=\"/tmp/Gr\xC3\xBC\xC3\x9F" "e\" \xF0\x9F\x98\x80");
  EXPECT_EQ(Option(nullptr, "skin"), "/tmp/Gr\xC3\xBC\xC3\x9F" "e");
  EXPECT_EQ(CommandLine_GetArgumentCount(nullptr), 3);
  CommandLine_Uninit();
}

TEST(CommandLineStore, ReinitialisesAfterUninit) {
  { StoredLine line("first"); }
  StoredLine line("second one");
  EXPECT_STREQ(CommandLine_Get(), "second one");
  int32_t count = 0;
  char **argv = CommandLine_GetArgv(&count);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(argv[1], "one");
}

// ---- Programming errors ------------------------------------------------------------

TEST(CommandLineDeathTest, MisuseAborts) {
  EXPECT_DEATH(
      {
        CommandLine_Init("a");
        CommandLine_Init("b");
      },
      "Assertion failed \\(!g_argv\\) Command line already initialized");
  EXPECT_DEATH(CommandLine_Uninit(), "Assertion failed \\(g_argv\\) Command line not initialized");
  char buffer[8];
  EXPECT_DEATH(CommandLine_Append(nullptr), "Pointer is NULL");
  EXPECT_DEATH(CommandLine_GetOption("x", "x", nullptr, 8), "Pointer is NULL");
  EXPECT_DEATH(CommandLine_GetOption("x", nullptr, buffer, 8), "Pointer is NULL");
  EXPECT_DEATH(CommandLine_HasOption("x", nullptr), "Pointer is NULL");
  EXPECT_DEATH(CommandLine_GetArgument("x", 0, nullptr, 8), "Pointer is NULL");
  EXPECT_DEATH(CommandLine_GetArgumentPosition("x", 0, nullptr), "Pointer is NULL");
  EXPECT_DEATH(CommandLine_FindOptionValue("--x=1", nullptr), "Pointer is NULL");
  EXPECT_DEATH(CommandLine_GetOptionName(nullptr, buffer, 8), "Pointer is NULL");
}

} // namespace

// Response-header rules loaded from configuration text, applied to ordered
// header lists, and the whitelist they open for the skin's origin.
#include "browser/cef/regexheaderfilter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/url.h"
#include "skin/skinapp.h"
#include "tests/support/dictionary_text.h"
#include "tests/support/file_tree.h"
#include "tests/support/log_capture.h"

namespace {

std::string Describe(const RegexHeaderList &headers) {
  std::string text;
  for (const RegexHeader &header : headers) {
    if (!text.empty()) text += "|";
    text += header.name + "=" + header.value;
  }
  return text;
}

RegexHeaderList Headers(std::initializer_list<std::pair<const char *, const char *>> list) {
  RegexHeaderList headers;
  for (const auto &[name, value] : list) headers.push_back(RegexHeader{name, value});
  return headers;
}

std::string ContentOrigin() {
  std::string url = SkinApp_GetContentUrl();
  return url.substr(0, url.size() - 1); // without the trailing "/"
}

class RegexHeaderFilterTest : public ::testing::Test {
protected:
  void TearDown() override { RegexHeaderFilter_Load(nullptr); }
  void Load(const char *literal) {
    TestRoot config(literal);
    RegexHeaderFilter_Load(config);
  }
  // The rewritten list, or "(unchanged)".
  std::string Apply(const char *url, const RegexHeaderList &headers) {
    RegexHeaderList out;
    if (!RegexHeaderFilter_Apply(url, headers, &out)) return "(unchanged)";
    return Describe(out);
  }
  TempTree tree_;
};

// The rewriting cases: configuration, response URL, headers in, headers out.
struct ApplyCase {
  const char *name;
  const char *config;
  const char *url;
  RegexHeaderList in;
  const char *out;
};

TEST_F(RegexHeaderFilterTest, RewritesHeadersAsTheRulesSay) {
  const std::vector<ApplyCase> cases = {
      {"an empty replacement of everything removes the header",
       "[{url:\"https://*.example.org/*\","
       "  rules:[{header:\"X-Frame-Options\",pattern:\".*\",replacement:\"\"}]}]",
       "https://www.example.org/page",
       Headers({{"Content-Type", "text/html"}, {"X-Frame-Options", "DENY"}, {"Server", "s"}}),
       "Content-Type=text/html|Server=s"},
      {"pages of other hosts keep their headers",
       "[{url:\"https://*.example.org/*\","
       "  rules:[{header:\"X-Frame-Options\",pattern:\".*\",replacement:\"\"}]}]",
       "https://www.example.com/page", Headers({{"X-Frame-Options", "DENY"}}), "(unchanged)"},
      {"two rules of one set run one after the other",
       "[{url:\"*\",rules:[{header:\"csp\",pattern:\"frame-ancestors 'none'\","
       "                   replacement:\"frame-ancestors *\"},"
       "                  {header:\"CSP\",pattern:\"\\\\*\",replacement:\"'self'\"}]}]",
       "http://a.test/", Headers({{"csp", "default-src x; frame-ancestors 'none'"}}),
       "csp=default-src x; frame-ancestors 'self'"},
      {"a second set naming the URL is not asked once the first changed the header",
       "[{url:\"*\",rules:[{header:\"H\",pattern:\"a\",replacement:\"b\"}]},"
       " {url:\"*\",rules:[{header:\"H\",pattern:\"b\",replacement:\"c\"},"
       "                  {header:\"G\",pattern:\"1\",replacement:\"2\"}]}]",
       "http://a.test/", Headers({{"h", "aaa"}, {"g", "1"}}), "h=bbb|g=2"},
      {"a second set is asked when the first matched nothing",
       "[{url:\"*\",rules:[{header:\"H\",pattern:\"z\",replacement:\"y\"}]},"
       " {url:\"*\",rules:[{header:\"H\",pattern:\"a\",replacement:\"c\"}]}]",
       "http://a.test/", Headers({{"H", "a"}}), "H=c"},
      {"header names in rules match regardless of letter case",
       "[{url:\"*\",rules:[{header:\"x-FRAME-options\",pattern:\"deny\",replacement:\"SAMEORIGIN\"}]}]",
       "http://a.test/", Headers({{"X-Frame-Options", "DENY"}}), "X-Frame-Options=SAMEORIGIN"},
      {"empty headers before the first change stay, after it they go",
       "[{url:\"*\",rules:[{header:\"B\",pattern:\"x\",replacement:\"y\"},"
       "                  {header:\"D\",pattern:\".+\",replacement:\"\"}]}]",
       "http://a.test/",
       Headers({{"A", ""}, {"B", "x"}, {"C", ""}, {"D", "gone"}, {"E", "kept"}}),
       "A=|B=y|E=kept"},
      {"a rule that matches nothing changes nothing",
       "[{url:\"*\",rules:[{header:\"A\",pattern:\"q\",replacement:\"r\"}]}]", "http://a.test/",
       Headers({{"A", "x"}, {"B", ""}}), "(unchanged)"},
      {"replacements use the groups of the match",
       "[{url:\"*\",rules:[{header:\"Set-Cookie\",pattern:\"; *SameSite=(\\\\w+)\","
       "                   replacement:\"; SameSite=None; Secure\"}]}]",
       "http://a.test/", Headers({{"Set-Cookie", "id=1; SameSite=Strict"}}),
       "Set-Cookie=id=1; SameSite=None; Secure"},
      {"URL patterns compare ignoring case, references decoded",
       "[{urls:[\"HTTP://A.TEST/&#42;\"],rules:[{header:\"A\",pattern:\"x\",replacement:\"y\"}]}]",
       "http://a.test/deep/page", Headers({{"A", "x"}}), "A=y"},
      {"a repeated header name is rewritten in each place",
       "[{url:\"*\",rules:[{header:\"Link\",pattern:\"^<\",replacement:\"[\"}]}]",
       "http://a.test/", Headers({{"Link", "<a>"}, {"X", "1"}, {"Link", "<b>"}}),
       "Link=[a>|X=1|Link=[b>"},
  };
  for (const ApplyCase &c : cases) {
    SCOPED_TRACE(c.name);
    Load(c.config);
    EXPECT_EQ(Apply(c.url, c.in), c.out);
  }
}

TEST_F(RegexHeaderFilterTest, MatchesOnlyTheUrlsOfCompleteRuleSets) {
  LogCapture log(tree_.Path("sets.log"));
  Load("[{url:\"http://no-rules.test/*\"},"
       " {rules:[{header:\"A\",pattern:\"x\",replacement:\"y\"}]},"
       " {url:\"http://empty-rules.test/*\",rules:[]},"
       " \"not a set\","
       " {url:\"http://one.test/*\",urls:\"http://two.test/*\","
       "  rules:[{header:\"A\",pattern:\"x\",replacement:\"y\"}]}]");
  EXPECT_FALSE(RegexHeaderFilter_MatchUrl("http://no-rules.test/"));
  EXPECT_FALSE(RegexHeaderFilter_MatchUrl("http://empty-rules.test/"));
  EXPECT_TRUE(RegexHeaderFilter_MatchUrl("http://one.test/a"));
  EXPECT_TRUE(RegexHeaderFilter_MatchUrl("HTTP://TWO.TEST/b?c"));
  EXPECT_FALSE(RegexHeaderFilter_MatchUrl("http://three.test/"));
  // Sets without URLs or rules go without a word.
  EXPECT_EQ(log.Count("response header rule"), 0);
  RegexHeaderFilter_Load(nullptr);
  EXPECT_FALSE(RegexHeaderFilter_MatchUrl("http://one.test/a"));
}

TEST_F(RegexHeaderFilterTest, IncompleteRulesAreLoggedAndSkipped) {
  LogCapture log(tree_.Path("incomplete.log"));
  Load("[{url:\"*\",rules:[{header:\"A\",pattern:\"x\"},"
       "                  {pattern:\"p\",replacement:\"r\"},"
       "                  {header:\"A\",pattern:\"1\",replacement:\"2\"}]}]");
  EXPECT_EQ(log.Count("Unable to add response header rule (A) (x)"), 1);
  EXPECT_EQ(log.Count("Unable to add response header rule () (p)"), 1);
  EXPECT_EQ(Apply("http://a.test/", Headers({{"A", "x1"}})), "A=x2");
}

TEST_F(RegexHeaderFilterTest, BadOrRunawayExpressionsLeaveTheHeader) {
  LogCapture log(tree_.Path("bad.log"));
  Load("[{url:\"*\",rules:[{header:\"A\",pattern:\"(unclosed\",replacement:\"r\"},"
       "                  {header:\"B\",pattern:\"(a+)+$\",replacement:\"r\"},"
       "                  {header:\"C\",pattern:\"x\",replacement:\"${99}\"},"
       "                  {header:\"D\",pattern:\"y\",replacement:\"yyyyyyyyyyyyyyyy\"}]}]");
  const std::string runaway = std::string(40, 'a') + "!";
  RegexHeaderList headers = Headers({{"A", "v"}, {"B", runaway.c_str()}, {"C", "x"},
                                     {"D", std::string(1000, 'y').c_str()}});
  EXPECT_EQ(Apply("http://a.test/", headers), "(unchanged)");
  // A failed compilation is tried (and logged) again at every use.
  EXPECT_EQ(Apply("http://a.test/", headers), "(unchanged)");
  EXPECT_EQ(log.Count("Failed to compile regex pattern in response header rule  ((unclosed) ["), 2);
  EXPECT_EQ(log.Count("Regex substitution failed in response header rule ((a+)+$) [-47]"), 2);
  EXPECT_EQ(log.Count("Regex substitution failed in response header rule (x) ["), 2);
  // 16000 bytes of output do not fit the 8192-byte result.
  EXPECT_EQ(log.Count("Regex substitution failed in response header rule (y) [-48]"), 2);
}

TEST_F(RegexHeaderFilterTest, ValuesBeyondTheLimitPassUnchanged) {
  Load("[{url:\"*\",rules:[{header:\"Big\",pattern:\"a\",replacement:\"b\"},"
       "                  {header:\"Small\",pattern:\"a\",replacement:\"b\"}]}]");
  const std::string big(9000, 'a');
  RegexHeaderList headers = Headers({{"Big", big.c_str()}});
  EXPECT_EQ(Apply("http://a.test/", headers), "(unchanged)");
  headers.push_back(RegexHeader{"Small", "a"});
  headers.push_back(RegexHeader{"Big", big.c_str()});
  RegexHeaderList out;
  ASSERT_TRUE(RegexHeaderFilter_Apply("http://a.test/", headers, &out));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].value, big);
  EXPECT_EQ(out[1].value, "b");
  EXPECT_EQ(out[2].value, big);
  // Just under the limit is still rewritten.
  const std::string edge(8191, 'a');
  ASSERT_TRUE(RegexHeaderFilter_Apply(
      "http://a.test/", RegexHeaderList{RegexHeader{"Big", edge.substr(0, 8191)}}, &out));
  EXPECT_EQ(out[0].value, std::string(8191, 'b'));
}

// Whitelisting: the rule-set URL, and which (scheme, URL) the skin's origin
// may then read.
struct WhitelistCase {
  const char *pattern;
  std::vector<const char *> readable;
  std::vector<const char *> not_readable;
};

TEST_F(RegexHeaderFilterTest, WhitelistsRuleHostsForTheSkinOrigin) {
  const std::vector<WhitelistCase> cases = {
      {"https://*.example.org/*",
       {"https://example.org/", "https://a.b.example.org/x"},
       {"http://example.org/", "https://example.org.evil.test/", "https://badexample.org/"}},
      {"example.net/*", {"http://example.net/", "https://EXAMPLE.net:8443/a"},
       {"https://www.example.net/"}},
      {"http*://*host.test", {"http://host.test/", "https://host.test/"},
       {"https://sub.host.test/"}},
      {"ftp://files.test/*", {}, {"http://files.test/", "https://files.test/"}},
      {"verylongscheme://far.test/", {"http://far.test/", "https://far.test/"}, {}},
  };
  const std::string origin = ContentOrigin();
  for (const WhitelistCase &c : cases) {
    SCOPED_TRACE(c.pattern);
    std::string config = std::string("[{url:\"") + c.pattern +
                         "\",rules:[{header:\"A\",pattern:\"x\",replacement:\"y\"}]}]";
    Load(config.c_str());
    for (const char *url : c.readable)
      EXPECT_TRUE(RegexHeaderFilter_IsWhitelisted(origin.c_str(), url)) << url;
    for (const char *url : c.not_readable)
      EXPECT_FALSE(RegexHeaderFilter_IsWhitelisted(origin.c_str(), url)) << url;
    // Only the skin's own origin is let through.
    for (const char *url : c.readable)
      EXPECT_FALSE(RegexHeaderFilter_IsWhitelisted("https://other.test", url)) << url;
  }
}

TEST_F(RegexHeaderFilterTest, RefusesHostsThatWouldOpenEverything) {
  struct Refusal {
    const char *pattern;
    const char *line;
    const char *page;
  };
  const std::vector<Refusal> refusals = {
      {"*", "ERROR", "https://x.com/"},
      {"https://*.com/*", "ERROR", "https://x.com/"},
      {"https://*/*", "ERROR", "https://x.com/"},
      {"https://a*b.test/*", "INFO", "https://a-b.test/"},
  };
  for (const Refusal &r : refusals) {
    SCOPED_TRACE(r.pattern);
    LogCapture log(tree_.Path("refusal.log"));
    std::string config = std::string("[{url:\"") + r.pattern +
                         "\",rules:[{header:\"A\",pattern:\"x\",replacement:\"y\"}]}]";
    Load(config.c_str());
    EXPECT_EQ(RegexHeaderFilter_GetWhitelistCount(), 0);
    std::vector<std::string> lines = log.Matching("Unable to add host to cross-origin whitelist");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(r.line), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(std::string("(") + r.pattern + ")"), std::string::npos) << lines[0];
    // The rules still apply to the pages.
    EXPECT_TRUE(RegexHeaderFilter_MatchUrl(r.page));
  }
}

TEST_F(RegexHeaderFilterTest, LogsEachWhitelistedHostOnce) {
  LogCapture log(tree_.Path("added.log"));
  Load("[{url:\"https://*.example.org/*\",rules:[{header:\"A\",pattern:\"x\",replacement:\"y\"}]},"
       " {url:\"https://*.example.org/*\",rules:[{header:\"B\",pattern:\"x\",replacement:\"y\"}]}]");
  EXPECT_EQ(
      log.Count("Added host to cross-origin whitelist (https://*.example.org/*) (T:example.org)"),
      1);
  EXPECT_EQ(RegexHeaderFilter_GetWhitelistCount(), 1);
}

} // namespace

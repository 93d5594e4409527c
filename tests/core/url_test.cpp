// URL parts, queries, encoding, repair and joins.
//
// The behaviour is pinned down by tables of cases. Where URLs follow the
// usual rules, Python's urllib.parse, run as a real process, must give the
// same answers: the cases go to it as JSON lines on its standard input and
// its answers come back one line each. The cases where this module
// deliberately reads URLs otherwise are a table of their own, with both
// answers and the reason.
#include "core/url.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/dictionary.h"
#include "tests/support/filter_process.h"

namespace {

// ---- One answer per operation, from our side --------------------------------------------

// Printable ASCII stays; every other byte, "\" and the tab are written \xNN,
// so that a line holds any answer and fields split at tabs.
std::string Escape(const std::string &text) {
  std::string out;
  for (unsigned char b : text) {
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      out.push_back(static_cast<char>(b));
    } else {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02X", b);
      out += hex;
    }
  }
  return out;
}

bool CollectPair(void *user, int32_t, const char *name, const char *value) {
  auto *pairs = static_cast<std::vector<std::string> *>(user);
  pairs->push_back(Escape(name) + "\t" + Escape(value));
  return true;
}

// The answer of our functions to one operation, in the oracle's form.
std::string Ours(const std::string &op, const std::string &a, const std::string &b) {
  std::vector<char> buffer(a.size() * 3 + b.size() * 3 + 64, 'X');
  char *out = buffer.data();
  int32_t size = static_cast<int32_t>(buffer.size());
  const char *url = a.c_str();
  out[0] = '\0';
  if (op == "scheme") {
    Url_GetProtocol(url, out, size);
  } else if (op == "username") {
    Url_GetUsername(url, out, size);
  } else if (op == "password") {
    Url_GetPassword(url, out, size);
  } else if (op == "host") {
    Url_GetHost(url, out, size);
  } else if (op == "hostname") {
    Url_GetHostWithoutPort(url, out, size);
  } else if (op == "hostport") {
    Url_GetHostWithPort(url, out, size);
  } else if (op == "domain") {
    Url_GetDomain(url, out, size);
  } else if (op == "port") {
    int32_t port = -1;
    Url_GetExplicitPort(url, &port);
    return std::to_string(port);
  } else if (op == "anyport") {
    return std::to_string(Url_GetPort(url));
  } else if (op == "path") {
    Url_GetPath(url, out, size);
  } else if (op == "dirname") {
    Url_GetPathWithoutFilename(url, out, size);
  } else if (op == "filename") {
    Url_GetFilename(url, out, size);
  } else if (op == "query") {
    Url_GetQuery(url, out, size);
  } else if (op == "fragment") {
    const char *cursor = nullptr;
    return Url_FindFragment(url, &cursor) ? Escape(cursor) : "";
  } else if (op == "join") {
    Url_Join(url, b.c_str(), out, size);
  } else if (op == "fix") {
    Url_Fix(url, false, out, size);
  } else if (op == "fixplus") {
    Url_Fix(url, true, out, size);
  } else if (op == "canon") {
    Url_Canonicalize(url, false, out, size);
  } else if (op == "encode") {
    Url_Encode(url, out, size);
  } else if (op == "qencode") {
    Url_QueryEncode(url, out, size);
  } else if (op == "decode") {
    Url_Decode(url, out, size);
  } else if (op == "merge") {
    Url_MergeQuery(url, b.c_str(), out, size);
  } else if (op == "value") {
    Url_GetQueryValue(url, b.c_str(), out, size);
  } else if (op == "qsl") {
    std::vector<std::string> pairs;
    Url_ParseQuery(url, &pairs, CollectPair);
    std::string line;
    for (const std::string &pair : pairs) line += (line.empty() ? "" : "\t") + pair;
    return line;
  } else {
    ADD_FAILURE() << "unknown operation " << op;
  }
  return Escape(out);
}

// ---- The same operations in Python ------------------------------------------------------------

// Reads one JSON object per line ({"op", "a", "b"}) and prints one line per
// object. Fixed text: nothing of it comes from the data.
const char kOracleScript[] = R"PY(
import json
import sys
from urllib.parse import quote, parse_qsl, unquote_to_bytes, urljoin, urlsplit, urlunsplit

def esc(value):
    if isinstance(value, str):
        value = value.encode('utf-8', 'surrogateescape')
    out = []
    for b in value:
        if 0x20 <= b < 0x7f and b != 0x5c:
            out.append(chr(b))
        else:
            out.append('\\x%02X' % b)
    return ''.join(out)

def raw(text):
    return text.encode('utf-8', 'surrogateescape')

def host(s):
    name, _ = s._hostinfo
    if name is None:
        return ''
    return '[' + name + ']' if ':' in name else name

def port(s):
    try:
        return str(s.port or 0)
    except ValueError:
        return 'error'

def fix(url):
    url = url.strip('\r\n')
    if '://' not in url:
        url = 'http://' + url
    s = urlsplit(url)
    path = s.path.replace('\\', '/').replace(' ', '%20')
    if path:
        path = urlsplit(urljoin('http://x/', '/' + path.lstrip('/'))).path
    return urlunsplit((s.scheme, s.netloc, path, s.query.replace(' ', '%20'),
                       s.fragment.replace(' ', '%20')))

def answer(op, a, b):
    s = urlsplit(a) if op in SPLIT else None
    if op == 'scheme': return esc(s.scheme)
    if op == 'username': return esc(s.username or '')
    if op == 'password': return esc(s.password or '')
    if op == 'host': return esc(s.netloc.rpartition('@')[2])
    if op == 'hostname': return esc(host(s))
    if op == 'port': return port(s)
    if op == 'path': return esc(s.path)
    if op == 'dirname': return esc(s.path[:s.path.rfind('/') + 1])
    if op == 'filename': return esc(s.path.rpartition('/')[2])
    if op == 'query': return esc('?' + s.query if s.query else '')
    if op == 'fragment': return esc('#' + s.fragment if s.fragment else '')
    if op == 'join': return esc(urljoin(a, b))
    if op == 'fix': return esc(fix(a))
    if op == 'encode': return esc(quote(raw(a), safe='@*/:\\'))
    if op == 'qencode': return esc(quote(raw(a), safe=''))
    if op == 'decode': return esc(unquote_to_bytes(a))
    if op == 'qsl':
        pairs = parse_qsl(a, keep_blank_values=True, encoding='latin-1')
        return '\t'.join(esc(n.encode('latin-1')) + '\t' + esc(v.encode('latin-1'))
                         for n, v in pairs)
    return 'unknown operation ' + op

SPLIT = {'scheme', 'username', 'password', 'host', 'hostname', 'port', 'path', 'dirname',
         'filename', 'query', 'fragment'}

for line in sys.stdin.buffer.read().split(b'\n'):
    if not line:
        continue
    case = json.loads(line.decode('utf-8', 'surrogateescape'))
    try:
        print(answer(case['op'], case['a'], case.get('b', '')))
    except Exception as error:
        print('exception ' + type(error).__name__)
)PY";

std::string JsonString(const std::string &text) {
  std::string out = "\"";
  for (unsigned char b : text) {
    if (b == '"' || b == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(b));
    } else if (b < 0x20) {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\u%04x", b);
      out += hex;
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  return out + "\"";
}

struct Query {
  std::string op;
  std::string a;
  std::string b;
};

// Python's answers to the queries, in order; empty when Python did not run.
std::vector<std::string> AskPython(const std::vector<Query> &queries) {
  std::string input;
  for (const Query &q : queries)
    input += "{\"op\": " + JsonString(q.op) + ", \"a\": " + JsonString(q.a) +
             ", \"b\": " + JsonString(q.b) + "}\n";
  FilterResult run = RunFilter({"/usr/bin/python3", "-c", kOracleScript}, input);
  std::vector<std::string> lines;
  if (!run.started || run.exit_code != 0) {
    ADD_FAILURE() << "python3 did not run (exit " << run.exit_code << ")";
    return lines;
  }
  size_t start = 0;
  while (start < run.output.size()) {
    size_t end = run.output.find('\n', start);
    if (end == std::string::npos) end = run.output.size();
    lines.push_back(run.output.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(lines.size(), queries.size());
  return lines;
}

// ---- The tables --------------------------------------------------------------------------------

// A URL and its parts, as one row; an empty text is a missing part.
struct PartsCase {
  const char *url;
  const char *scheme;
  const char *username;
  const char *password;
  const char *host;     // host and port as written
  const char *hostname; // without the port
  int32_t port;         // explicit port, 0 when none
  const char *path;
  const char *dirname;
  const char *filename;
  const char *query;
  const char *fragment;
};

// URLs read by the usual rules: every part agrees with urllib.parse.
const PartsCase kUsualParts[] = {
    {"https://user:secret@h:8443/a/b/file.txt?x=1&y=2#top", "https", "user", "secret", "h:8443",
     "h", 8443, "/a/b/file.txt", "/a/b/", "file.txt", "?x=1&y=2", "#top"},
    {"http://h", "http", "", "", "h", "h", 0, "", "", "", "", ""},
    {"http://h/", "http", "", "", "h", "h", 0, "/", "/", "", "", ""},
    {"http://h/dir/", "http", "", "", "h", "h", 0, "/dir/", "/dir/", "", "", ""},
    {"http://h?q=1", "http", "", "", "h", "h", 0, "", "", "", "?q=1", ""},
    {"http://h#frag", "http", "", "", "h", "h", 0, "", "", "", "", "#frag"},
    {"ftp://anon@files.example.org:21/pub/x.tgz", "ftp", "anon", "", "files.example.org:21",
     "files.example.org", 21, "/pub/x.tgz", "/pub/", "x.tgz", "", ""},
    {"http://a.b.c.d:80/x", "http", "", "", "a.b.c.d:80", "a.b.c.d", 80, "/x", "/", "x", "", ""},
    // A "?" inside the fragment belongs to the fragment.
    {"http://h/p#frag?not=query", "http", "", "", "h", "h", 0, "/p", "/", "p", "",
     "#frag?not=query"},
    // Only the first "#" starts the fragment; the query ends there.
    {"http://h/p?a=1#x#y", "http", "", "", "h", "h", 0, "/p", "/", "p", "?a=1", "#x#y"},
    // The authority ends at "?" and "#": an "@" after it is no user info.
    {"http://evil.example?@trusted.example/", "http", "", "", "evil.example", "evil.example", 0,
     "", "", "", "?@trusted.example/", ""},
    {"http://evil.example#@trusted.example/", "http", "", "", "evil.example", "evil.example", 0,
     "", "", "", "", "#@trusted.example/"},
    // The user info ends at the last "@" of the authority.
    {"http://a@b:c@h/x", "http", "a@b", "c", "h", "h", 0, "/x", "/", "x", "", ""},
    {"http://:pw@h/", "http", "", "pw", "h", "h", 0, "/", "/", "", "", ""},
    // IPv6 literals keep their colons.
    {"http://[::1]:8080/a", "http", "", "", "[::1]:8080", "[::1]", 8080, "/a", "/", "a", "", ""},
    {"http://[fe80::2]/", "http", "", "", "[fe80::2]", "[fe80::2]", 0, "/", "/", "", "", ""},
    // "://" inside the path or the query is not a scheme.
    {"http://h/go?to=http://o/x", "http", "", "", "h", "h", 0, "/go", "/", "go",
     "?to=http://o/x", ""},
    // Outside file URLs a letter and a colon are an ordinary segment.
    {"http://h/c:/x", "http", "", "", "h", "h", 0, "/c:/x", "/c:/", "x", "", ""},
    {"http://h/%7Euser/a%20b.txt", "http", "", "", "h", "h", 0, "/%7Euser/a%20b.txt",
     "/%7Euser/", "a%20b.txt", "", ""},
    {"http://h:65535/", "http", "", "", "h:65535", "h", 65535, "/", "/", "", "", ""},
};

// One operation with our expected answer (in the escaped form).
struct OpCase {
  const char *op;
  const char *a;
  const char *b;
  const char *expected;
};

// Joins, repairs, encoding and query reading by the usual rules: our answer
// and urllib.parse's are the same.
const OpCase kUsualOps[] = {
    // Joins (RFC 3986 section 5 reference resolution).
    {"join", "http://h/a/b", "c", "http://h/a/c"},
    {"join", "http://h/a/b", "./c", "http://h/a/c"},
    {"join", "http://h/a/b", "c/", "http://h/a/c/"},
    {"join", "http://h/a/b", ".", "http://h/a/"},
    {"join", "http://h/a/b", "..", "http://h/"},
    {"join", "http://h/a/b/c", "../d", "http://h/a/d"},
    {"join", "http://h/a/b", "../../../x", "http://h/x"},
    {"join", "http://h/a/b", "c/../d", "http://h/a/d"},
    {"join", "http://h/a/b", "/d", "http://h/d"},
    {"join", "http://h/a/b", "https://o/p", "https://o/p"},
    {"join", "http://h/a/b", "//o/x", "http://o/x"},
    {"join", "https://h/a/b", "//o/x?q=1", "https://o/x?q=1"},
    {"join", "http://h/a/b", "", "http://h/a/b"},
    {"join", "http://h/a/b", "#f", "http://h/a/b#f"},
    {"join", "http://h/a/b", "c#f", "http://h/a/c#f"},
    {"join", "http://h/a/b", "c?x=1&y=2", "http://h/a/c?x=1&y=2"},
    {"join", "http://h", "c", "http://h/c"},
    {"join", "http://h/a/", "b", "http://h/a/b"},
    {"join", "http://h:8080/a/b", "c", "http://h:8080/a/c"},
    {"join", "http://u:p@h/a/b", "c", "http://u:p@h/a/c"},
    {"join", "http://h/a/b", "page?return=http://o/", "http://h/a/page?return=http://o/"},
    // Repairs: a scheme for a bare host, dot segments and doubled slashes
    // resolved, spaces escaped, the query and fragment left alone.
    {"fix", "example.com", "", "http://example.com"},
    {"fix", "example.com/", "", "http://example.com/"},
    {"fix", "http://h/./a/../b/", "", "http://h/b/"},
    {"fix", "http://h/a/b/..", "", "http://h/a/"},
    {"fix", "http://h/a b/c", "", "http://h/a%20b/c"},
    {"fix", "http://h/a\\b\\..\\c", "", "http://h/a/c"},
    {"fix", "http://h/a?x=//y/../z#/p//q", "", "http://h/a?x=//y/../z#/p//q"},
    {"fix", "http://h/../../x", "", "http://h/x"},
    {"fix", "http://h/a\r\n", "", "http://h/a"},
    {"fix", "\r\nhttp://h/a", "", "http://h/a"},
    // Percent-encoding.
    {"encode", "a b?c", "", "a%20b%3Fc"},
    {"encode", "@*-_./:\\", "", "@*-_./:\\x5C"},
    {"encode", "\xC3\xA9&=+", "", "%C3%A9%26%3D%2B"},
    {"encode", "", "", ""},
    {"qencode", "a/b~", "", "a%2Fb~"},
    {"qencode", "-_.~ !*'();:@&=+$,/?#[]", "", "-_.~%20%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%23%5B%5D"},
    {"qencode", "\xC3", "", "%C3"},
    {"qencode", "\x01\x7F\xFF", "", "%01%7F%FF"},
    {"decode", "a%20b%3fc", "", "a b?c"},
    {"decode", "%C3%A9", "", "\\xC3\\xA9"},
    {"decode", "100%", "", "100%"},
    {"decode", "%zz%4", "", "%zz%4"},
    {"decode", "a+b%2B", "", "a+b+"},
    {"decode", "", "", ""},
    // Query parameters, decoded.
    {"qsl", "a=1&b=2", "", "a\t1\tb\t2"},
    {"qsl", "name=a%20b&c", "", "name\ta b\tc\t"},
    {"qsl", "a=1&&b=", "", "a\t1\tb\t"},
    {"qsl", "x%26y=1%3D2", "", "x&y\t1=2"},
    {"qsl", "k=v=w", "", "k\tv=w"},
};

// Our answers where they deliberately differ from urllib.parse.
struct Deviation {
  const char *op;
  const char *a;
  const char *b;
  const char *ours;
  const char *python;
  const char *why;
};

const Deviation kDeviations[] = {
    {"path", "file:///C:/dir/f.txt", "", "C:/dir/f.txt", "/C:/dir/f.txt",
     "a file URL's drive path starts at the drive letter"},
    {"port", "http://h:0100/", "", "64", "100",
     "ports are read in C integer syntax (leading 0: octal)"},
    {"port", "http://h:0x50/", "", "80", "error", "ports are read in C integer syntax (0x: hex)"},
    {"port", "http://h:70000/", "", "0", "error", "a number above 65535 is no port"},
    {"query", "http://h/p?", "", "?", "", "a bare \"?\" is reported as an empty query"},
    {"encode", "a~b", "", "a%7Eb", "a~b", "Url_Encode keeps only \"@*-_./:\\\" besides letters and digits"},
    {"decode", "a+b", "", "a+b", "a+b", "\"+\" is no space (the same in both: listed for qsl)"},
    {"qsl", "q=a+b", "", "q\ta+b", "q\ta b", "\"+\" stays \"+\" in query values"},
    {"qsl", "a==b", "", "a\tb", "a\t=b", "the value skips leading \"=\" and spaces"},
    {"qsl", " a=1", "", "a\t1", " a\t1", "spaces before a name are skipped"},
    {"qsl", "=x&a=1", "", "", "\tx\ta\t1", "an empty name ends the parse"},
    {"qsl", "a=1#f&b=2", "", "a\t1", "a\t1#f\tb\t2", "\"#\" ends the query"},
    {"join", "http://h/a/b?x=1&y=2", "c?y=3#f", "http://h/a/c?x=1&y=3#f", "http://h/a/c?y=3#f",
     "the base's query parameters are merged, the relative URL's win"},
    {"join", "http://h/a/b?x=1&y=2", "/d", "http://h/d?x=1&y=2", "http://h/d",
     "the base's query parameters are kept"},
    {"join", "http://h/a/b?x=1", "?y=2", "http://h/a/b?x=1&y=2", "http://h/a/b?y=2",
     "a relative query is merged into the base's"},
    {"join", "http://h/a#top", "b", "http://h/b#top", "http://h/b",
     "without a fragment of its own the join keeps the base's"},
    {"join", "http://h/a/b", "g?y/./x", "http://h/a/g?y/./x=", "http://h/a/g?y/./x",
     "merged queries write every parameter as name=value"},
    {"join", "http://h/a/b", "mailto:x@y", "http://h/a/mailto:x@y", "mailto:x@y",
     "only a scheme followed by \"://\" makes a URL absolute"},
    {"fix", "w.b.c/a//b/../c", "", "http://w.b.c/a/c", "http://w.b.c/a//c",
     "doubled slashes in the path fold into one"},
    {"fix", "http://h//a///b", "", "http://h/a/b", "http://h/a///b",
     "doubled slashes in the path fold into one"},
    {"fix", "h:443/x\r\n", "", "https://h:443/x", "http://h:443/x",
     "a bare host gets the scheme of its port"},
    {"fix", "h:21/x", "", "ftp://h:21/x", "http://h:21/x", "a bare host gets the scheme of its port"},
    {"fix", "HTTP://H/a", "", "HTTP://H/a", "http://H/a", "the scheme keeps its case"},
};

// Answers that urllib.parse has no counterpart for.
const OpCase kOwnOps[] = {
    // Domains: the last two labels of the host, whatever it is.
    {"domain", "http://a.b.c.d:80/x", "", "c.d"},
    {"domain", "https://www.example.co.uk/", "", "co.uk"},
    {"domain", "http://10.1.2.3/", "", "2.3"},
    {"domain", "http://example.com/", "", "example.com"},
    {"domain", "http://localhost:8080/", "", "localhost"},
    {"domain", "http://u@x.y.z?a.b.c", "", "y.z"},
    {"domain", "/no/host", "", ""},
    // The port a URL uses: explicit, else its scheme's.
    {"anyport", "http://h/x", "", "80"},
    {"anyport", "h:21/x", "", "21"},
    {"anyport", "gopher://h", "", "70"},
    {"anyport", "foo://h", "", "0"},
    {"anyport", "HTTPS://h", "", "443"},
    {"anyport", "shout://h:0/", "", "8000"},
    {"hostport", "http://h/x", "", "h:80"},
    {"hostport", "https://u@h:8443/", "", "h:8443"},
    {"hostport", "foo://h/", "", "h"},
    {"hostport", "http:///x", "", ""},
    // A text without a scheme: host first, path at the first separator.
    {"host", "h:21/x", "", "h:21"},
    {"host", "u:p@h/x?y", "", "h"},
    {"host", "/only/a/path", "", ""},
    {"path", "w.b.c/a//b", "", "/a//b"},
    {"path", "\\a\\b", "", "\\x5Ca\\x5Cb"},
    {"path", "h?x/y", "", ""},
    {"filename", "http://h/a\\b.txt?x", "", "b.txt"},
    {"filename", "file:///C:", "", "C:"},
    {"scheme", "h/x?u=http://a", "", ""},
    {"username", "u:p@h/x", "", ""},
    // Canonical form.
    {"canon", "http://h//a\\\\b/./c d?e f//g\\h#i j", "", "http://h/a/b/c%20d?e%20f//g\\x5Ch#i%20j"},
    {"canon", "file:///C:/a//b/../c", "", "file:///C:/a/c"},
    {"canon", "file:///C:\\a\\..\\..\\b", "", "file:///C:/b"},
    {"canon", "file:///C:/..", "", "file:///C:/"},
    {"canon", "http://h/a#x?y//z", "", "http://h/a#x?y//z"},
    {"canon", "", "", ""},
    {"fixplus", "http://h/a b?c d", "", "http://h/a+b?c+d"},
    // Repairs refused, or repaired with a default scheme.
    {"fix", "", "", ""},
    {"fix", "\r\n", "", ""},
    {"fix", "javascript:alert(1)", "", ""},
    {"fix", "JavaScript:alert(1)", "", ""},
    {"fix", "mailto:someone@example.com", "", ""},
    {"fix", "h:8080/x", "", "http://h:8080/x"},
    {"fix", "//cdn.example/lib.js", "", "http://cdn.example/lib.js"},
    // Query values and merges.
    {"value", "https://h/p?name=a%20b", "NAME", "a b"},
    {"value", "https://h/p?x=1&y=2", "y", "2"},
    {"value", "https://h/p?x=1&x=2", "x", "1"},
    {"value", "https://h/p?x=1", "z", ""},
    {"value", "https://h/p#?x=1", "x", ""},
    {"value", "https://h/p?a%26b=c", "a&b", "c"},
    {"merge", "?a=1&b=2", "a=3&c", "?a=3&b=2&c="},
    {"merge", "", "", ""},
    {"merge", "??", "&&", ""},
    {"merge", "?A=1", "a=2", "?A=2"},
    {"merge", "?x%41=1", "xa=2", "?x%41=2"},
    // Values keep their escapes: a decoded "&", "=" or "#" cannot add
    // parameters.
    {"merge", "?a=x%26b%3Dc%23d", "", "?a=x%26b%3Dc%23d"},
    {"merge", "?q=a+b", "n=%2B", "?q=a+b&n=%2B"},
    {"merge", "?k=v=w", "", "?k=v=w"},
    {"merge", "?t=a b\r\n\xC3\xA9", "", "?t=a%20b%0D%0A%C3%A9"},
    {"merge", "?p=<\"x\">", "", "?p=%3C%22x%22%3E"},
};

// ---- Running the tables -----------------------------------------------------------------------

std::vector<OpCase> ExpandParts(const PartsCase &c) {
  return {
      {"scheme", c.url, "", c.scheme},     {"username", c.url, "", c.username},
      {"password", c.url, "", c.password}, {"host", c.url, "", c.host},
      {"hostname", c.url, "", c.hostname}, {"path", c.url, "", c.path},
      {"dirname", c.url, "", c.dirname},   {"filename", c.url, "", c.filename},
      {"query", c.url, "", c.query},       {"fragment", c.url, "", c.fragment},
  };
}

struct Row {
  std::string op;
  std::string a;
  std::string b;
  std::string expected;
};

std::vector<Row> UsualRows() {
  std::vector<Row> rows;
  for (const PartsCase &c : kUsualParts) {
    for (const OpCase &r : ExpandParts(c)) rows.push_back({r.op, r.a, r.b, r.expected});
    rows.push_back({"port", c.url, "", std::to_string(c.port)});
  }
  for (const OpCase &r : kUsualOps) rows.push_back({r.op, r.a, r.b, r.expected});
  return rows;
}

TEST(UrlTable, UsualCasesGiveTheExpectedAnswers) {
  for (const Row &row : UsualRows())
    EXPECT_EQ(Ours(row.op, row.a, row.b), row.expected)
        << row.op << " (" << Escape(row.a) << ", " << Escape(row.b) << ")";
}

TEST(UrlTable, UsualCasesAgreeWithPython) {
  std::vector<Row> rows = UsualRows();
  std::vector<Query> queries;
  for (const Row &row : rows) queries.push_back({row.op, row.a, row.b});
  std::vector<std::string> python = AskPython(queries);
  ASSERT_EQ(python.size(), rows.size());
  for (size_t i = 0; i < rows.size(); i++)
    EXPECT_EQ(Ours(rows[i].op, rows[i].a, rows[i].b), python[i])
        << rows[i].op << " (" << Escape(rows[i].a) << ", " << Escape(rows[i].b) << ")";
}

TEST(UrlTable, DeliberateDifferencesFromPython) {
  std::vector<Query> queries;
  for (const Deviation &d : kDeviations) queries.push_back({d.op, d.a, d.b});
  std::vector<std::string> python = AskPython(queries);
  ASSERT_EQ(python.size(), std::size(kDeviations));
  for (size_t i = 0; i < std::size(kDeviations); i++) {
    const Deviation &d = kDeviations[i];
    SCOPED_TRACE(std::string(d.op) + " (" + Escape(d.a) + ", " + Escape(d.b) + "): " + d.why);
    EXPECT_EQ(Ours(d.op, d.a, d.b), d.ours);
    EXPECT_EQ(python[i], d.python);
  }
}

TEST(UrlTable, OwnCasesGiveTheExpectedAnswers) {
  for (const OpCase &r : kOwnOps)
    EXPECT_EQ(Ours(r.op, r.a, r.b), r.expected)
        << r.op << " (" << Escape(r.a) << ", " << Escape(r.b) << ")";
}

} // namespace

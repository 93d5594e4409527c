// The proxy-resolution library over the I/O workers, JavaScriptCore (PAC
// scripts, run in a child process so that a looping script can be stopped,
// and the only process that loads the runtime)
// and GIO's proxy resolver, with libcurl's reading of the environment as the
// last source.
#include "core/linux/platform-proxy.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "core/ioworker.h"
#include "core/linux/clock.h"
#include "core/linux/platform-jsc.h"

static const char kModule[] = "core/linux/platform-proxy";

extern char **environ;

namespace {

// The script's own share of time, which FromPac hands to PlatformProxy_RunPac. It counts from the
// child's ready mark, not from the spawn.
constexpr int32_t kPacTimeoutMs = 10000;
// The child's start (the program image, its libraries, the script engine)
// is bounded apart from the script's own time: on a busy machine it alone
// can take longer than a script may run.
constexpr int32_t kPacStartMs = 60000;
// Written by the child once the engine is ready, just before the script.
constexpr char kPacReady = '\1';
// Written by the child instead when it cannot load the engine, followed by
// the reason: the child has no log of its own.
constexpr char kPacNoEngine = '\2';
// Largest script taken, 1,048,576 bytes. A file of exactly this size still passes, and a download
// is cut off as soon as a block would exceed it.
constexpr size_t kPacMaxBytes = 1 << 20;
// Both ends keep to this limit: the child cuts its answer to 65,536 bytes and the parent treats a
// longer one as junk. The leading mark byte is not counted.
constexpr size_t kPacAnswerMaxBytes = 64 * 1024;

// The mutex guards both strings. Readers copy a string under the lock and work on the copy, so no
// setter waits for a download or a script.
struct ProxySettings {
  std::mutex mutex;
  std::string override_list;
  std::string pac_url;
};

// A function-local static is built on first use, and the language makes that thread-safe, so
// callers don't depend on the order in which globals are initialised.
ProxySettings &Settings() {
  static ProxySettings settings;
  return settings;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a byte
  // above 127 can be as a plain char.
  for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Trim(std::string_view text) {
  size_t start = 0, end = text.size();
  while (start < end && std::isspace(static_cast<unsigned char>(text[start]))) start++;
  while (end > start && std::isspace(static_cast<unsigned char>(text[end - 1]))) end--;
  return std::string(text.substr(start, end - start));
}

// Returns trimmed fields and keeps empty ones: "a;;b" gives "a", "" and "b", and an empty text
// gives one empty field. Callers have to skip the empty fields themselves.
std::vector<std::string> Split(std::string_view text, std::string_view separators) {
  std::vector<std::string> fields;
  size_t start = 0;
  // The comparison includes the end position so that a trailing separator still yields its last,
  // empty field. The loop ends because start is then set one past the size.
  while (start <= text.size()) {
    size_t end = text.find_first_of(separators, start);
    if (end == std::string_view::npos) end = text.size();
    fields.push_back(Trim(text.substr(start, end - start)));
    start = end + 1;
  }
  return fields;
}

// "host", "host:port" or "[v6]:port" of a proxy; nothing else.
bool IsHostPort(std::string_view text) {
  if (text.empty()) return false;
  size_t host_end;
  if (text[0] == '[') {
    host_end = text.find(']');
    // A position below 2 means "[]", brackets with no address between them.
    if (host_end == std::string_view::npos || host_end < 2) return false;
    for (size_t i = 1; i < host_end; i++)
      if (!std::isxdigit(static_cast<unsigned char>(text[i])) && text[i] != ':' && text[i] != '.')
        return false;
    host_end++;
  } else {
    host_end = text.find(':');
    if (host_end == std::string_view::npos) host_end = text.size();
    if (host_end == 0) return false;
    for (size_t i = 0; i < host_end; i++) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (!std::isalnum(c) && c != '.' && c != '-' && c != '_') return false;
    }
  }
  // The port is optional. From here on, whatever follows the host has to be a colon and a port, so
  // "host/path" and "[::1]x" are refused.
  if (host_end == text.size()) return true;
  if (text[host_end] != ':') return false;
  std::string_view port = text.substr(host_end + 1);
  // At most five digits, so the value below can't exceed 99999 and the int can't overflow. "host:"
  // fails here as well, because its port is empty.
  if (port.empty() || port.size() > 5) return false;
  int value = 0;
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

// Compared with a scheme that is already in lower case, so new entries must be lower case too.
const char *const kProxySchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};

// A proxy text as libcurl takes it ([scheme://][user:password@]host[:port][/])
// made an entry "scheme://[user:password@]host[:port]"; false for junk.
bool NormaliseProxy(std::string_view text, std::string *entry) {
  std::string value = Trim(text);
  std::string scheme = "http";
  size_t at = value.find("://");
  if (at != std::string::npos) {
    scheme = Lower(std::string_view(value).substr(0, at));
    value.erase(0, at + 3);
  }
  bool known = false;
  for (const char *candidate : kProxySchemes) known = known || scheme == candidate;
  if (!known) return false;
  while (!value.empty() && value.back() == '/') value.pop_back();
  // The last '@' separates the credentials, so a password may contain one itself. Just the part
  // after it is checked; the credentials are passed on as they are.
  size_t credentials = value.rfind('@');
  std::string_view host_port(value);
  if (credentials != std::string::npos) host_port = host_port.substr(credentials + 1);
  if (!IsHostPort(host_port)) return false;
  *entry = scheme + "://" + value;
  return true;
}

// ---- The override ---------------------------------------------------------------------

bool FromOverride(std::string *list) {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(Settings().mutex);
    text = Settings().override_list;
  }
  // An empty override means that none is set, and the next source gets its turn.
  if (text.empty()) return false;
  std::string out;
  for (const std::string &field : Split(text, ",;")) {
    if (field.empty()) continue;
    std::string entry;
    if (Lower(field) == "direct://" || Lower(field) == "direct") {
      entry = "direct://";
    } else if (!NormaliseProxy(field, &entry)) {
      KVT_LOG(1, 0, "Proxy override entry ignored: %s", field.c_str());
      continue;
    }
    if (!out.empty()) out += ", ";
    out += entry;
  }
  // An override made up entirely of junk counts as no override, so resolution goes on instead of
  // ending with an empty list.
  if (out.empty()) return false;
  *list = out;
  return true;
}

// ---- PAC scripts ------------------------------------------------------------------------

size_t CollectBody(char *data, size_t size, size_t count, void *user) {
  auto *body = static_cast<std::string *>(user);
  // libcurl takes a return value other than the length it offered as a write error and ends the
  // transfer, which FetchScript then reports as a failure.
  size_t length = size * count;
  if (body->size() + length > kPacMaxBytes) return 0; // too large: stop
  body->append(data, length);
  return length;
}

// The script at url, fetched without any proxy.
bool FetchScript(const std::string &url, std::string *script) {
  if (strncasecmp(url.c_str(), "file://", 7) == 0) {
    std::string path = url.substr(7);
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::ostringstream text;
    text << file.rdbuf();
    *script = text.str();
    return !script->empty() && script->size() <= kPacMaxBytes;
  }
  if (strncasecmp(url.c_str(), "http://", 7) != 0 && strncasecmp(url.c_str(), "https://", 8) != 0)
    return false;
  CURL *handle = curl_easy_init();
  if (handle == nullptr) return false;
  // CollectBody appends, so anything left in the string would end up in front of the script.
  script->clear();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  // An empty proxy string makes libcurl ignore the proxy variables too. The script decides about
  // proxies, so getting it must not depend on one.
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, 30L);
  // Keeps libcurl from using signals for its timeouts, which would not suit a process with several
  // threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // Redirects are held to the same two schemes as the first request, so a server can't lead the
  // transfer to a file or another protocol.
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, script);
  CURLcode code = curl_easy_perform(handle);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(handle);
  // The status is tested apart from the transfer code, since libcurl counts a 404 page as a
  // successful transfer and its body would otherwise be run as a script.
  if (code != CURLE_OK || status != 200 || script->empty()) {
    KVT_LOG(1, 0, "Unable to fetch proxy auto-configuration %s (%d, %ld)", url.c_str(),
            static_cast<int>(code), status);
    return false;
  }
  return true;
}

// The standard PAC helpers; name look-ups and the own address come from the
// two native functions the child adds.
const char kPacPrelude[] = R"JS(
function dnsResolve(host) { return __kvtDnsResolve(String(host)); }
function myIpAddress() { return __kvtMyIpAddress(); }
function isPlainHostName(host) { return String(host).indexOf('.') < 0; }
function dnsDomainIs(host, domain) {
  host = String(host).toLowerCase(); domain = String(domain).toLowerCase();
  return host.length >= domain.length && host.substring(host.length - domain.length) == domain;
}
function localHostOrDomainIs(host, hostdom) {
  host = String(host).toLowerCase(); hostdom = String(hostdom).toLowerCase();
  return host == hostdom || hostdom.lastIndexOf(host + '.', 0) == 0;
}
function isResolvable(host) { return dnsResolve(host) != null; }
function __kvtAddr(ip) {
  var p = String(ip).split('.');
  if (p.length != 4) return null;
  var n = 0;
  for (var i = 0; i < 4; i++) {
    if (!/^\d{1,3}$/.test(p[i]) || +p[i] > 255) return null;
    n = n * 256 + (+p[i]);
  }
  return n;
}
function convert_addr(ip) { var n = __kvtAddr(ip); return n == null ? 0 : n; }
function isInNet(host, pattern, mask) {
  var h = __kvtAddr(host);
  if (h == null) { var r = dnsResolve(host); if (r == null) return false; h = __kvtAddr(r); }
  var p = __kvtAddr(pattern), m = __kvtAddr(mask);
  if (h == null || p == null || m == null) return false;
  for (var i = 0; i < 4; i++) {
    var d = Math.pow(256, 3 - i);
    var hb = Math.floor(h / d) % 256, pb = Math.floor(p / d) % 256, mb = Math.floor(m / d) % 256;
    if ((hb & mb) != (pb & mb)) return false;
  }
  return true;
}
function dnsDomainLevels(host) { return String(host).split('.').length - 1; }
function shExpMatch(str, shexp) {
  var re = String(shexp).replace(/[.+^${}()|[\]\\]/g, '\\$&').replace(/\*/g, '.*').replace(/\?/g, '.');
  return new RegExp('^' + re + '$').test(String(str));
}
var __kvtDays = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
var __kvtMonths = ['JAN','FEB','MAR','APR','MAY','JUN','JUL','AUG','SEP','OCT','NOV','DEC'];
function __kvtNow(args) {
  var gmt = args.length > 0 && args[args.length - 1] === 'GMT';
  var d = new Date();
  return { gmt: gmt, d: d, n: gmt ? args.length - 1 : args.length };
}
function weekdayRange(a, b) {
  var t = __kvtNow(arguments), day = t.gmt ? t.d.getUTCDay() : t.d.getDay();
  var x = __kvtDays.indexOf(String(a)), y = t.n > 1 ? __kvtDays.indexOf(String(b)) : x;
  if (x < 0 || y < 0) return false;
  return x <= y ? (day >= x && day <= y) : (day >= x || day <= y);
}
function timeRange() {
  var t = __kvtNow(arguments), h = t.gmt ? t.d.getUTCHours() : t.d.getHours();
  if (t.n == 1) return h == arguments[0];
  if (t.n == 2) return h >= arguments[0] && h < arguments[1];
  return true;
}
function dateRange() {
  var t = __kvtNow(arguments);
  if (t.n == 1) {
    var v = arguments[0], m = __kvtMonths.indexOf(String(v));
    if (m >= 0) return (t.gmt ? t.d.getUTCMonth() : t.d.getMonth()) == m;
    if (v > 31) return (t.gmt ? t.d.getUTCFullYear() : t.d.getFullYear()) == v;
    return (t.gmt ? t.d.getUTCDate() : t.d.getDate()) == v;
  }
  return true;
}
)JS";

char *PacDnsResolve(const char *host, gpointer) {
  if (host == nullptr) return nullptr;
  addrinfo hints{};
  // IPv4 results alone are requested, which is what makes the sockaddr_in cast below valid. The
  // script gets the first address, and a NULL for a failed look-up, which the prelude's helpers
  // test for.
  hints.ai_family = AF_INET;
  addrinfo *result = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &result) != 0 || result == nullptr) return nullptr;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(result->ai_addr)->sin_addr, text,
            sizeof(text));
  freeaddrinfo(result);
  return g_strdup(text);
}

char *PacMyIpAddress(gpointer) {
  ifaddrs *list = nullptr;
  std::string found = "127.0.0.1";
  if (getifaddrs(&list) == 0) {
    for (ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next) {
      // An interface without an address has a NULL ifa_addr, so that test has to come before the
      // family is read.
      if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(entry->ifa_addr)->sin_addr, text,
                sizeof(text));
      if (std::strncmp(text, "127.", 4) == 0) continue;
      found = text;
      break;
    }
    freeifaddrs(list);
  }
  return g_strdup(found.c_str());
}

// These two variables turn a start of the program into a PAC child. The parent removes inherited
// copies and adds its own, and PlatformProxy_PacChildMain reads them.
const char kPacChildVariable[] = "KVT_PAC_CHILD";
const char kPacParentVariable[] = "KVT_PAC_PARENT";

// A pipe may take just part of a long text, so the loop writes on from where the last call
// stopped. A length of zero succeeds without a write.
bool WriteWhole(int fd, const char *text, size_t length) {
  size_t written = 0;
  while (written < length) {
    ssize_t n = write(fd, text + written, length - written);
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

// In the child: evaluates the script and writes FindProxyForURL's answer;
// the exit code says whether there was one.
int RunPacChild(const std::string &script, const char *url, const char *host, int fd) {
  // Exit codes, which the parent logs: 0 for an answer written, 2 if loading the script threw, 3
  // without a FindProxyForURL function, 4 if the call threw or gave no string, 5 if writing failed
  // and 8 without the engine. The caller adds 6 for a malformed request and 7 for a parent that is
  // gone.
  if (!PlatformJsc_Load()) {
    std::string said = kPacNoEngine + std::string(PlatformJsc_GetError());
    return WriteWhole(fd, said.data(), said.size()) ? 8 : 5;
  }
  const PlatformJsc &jsc = *PlatformJsc_Get();
  JSCContext *context = jsc.jsc_context_new();
  JSCValue *resolve = jsc.jsc_value_new_function(context, "__kvtDnsResolve",
                                                 G_CALLBACK(PacDnsResolve), nullptr, nullptr,
                                                 G_TYPE_STRING, 1, G_TYPE_STRING);
  jsc.jsc_context_set_value(context, "__kvtDnsResolve", resolve);
  JSCValue *own = jsc.jsc_value_new_function(context, "__kvtMyIpAddress",
                                             G_CALLBACK(PacMyIpAddress), nullptr, nullptr,
                                             G_TYPE_STRING, 0);
  jsc.jsc_context_set_value(context, "__kvtMyIpAddress", own);
  // The child ends right after: nothing it made needs releasing.
  g_clear_object(&resolve);
  g_clear_object(&own);
  // The prelude's helpers call the two native functions set above. It runs before the ready mark,
  // so its cost falls under the start limit and not under the script's time.
  JSCValue *prelude = jsc.jsc_context_evaluate(context, kPacPrelude, -1);
  g_clear_object(&prelude);
  // The script's time starts here.
  if (write(fd, &kPacReady, 1) != 1) return 5;
  // Runs the script's top-level code in the prelude's context, so the helpers are in scope and the
  // script may replace them. A loop at this level is already covered by the script's time limit.
  JSCValue *loaded =
      jsc.jsc_context_evaluate(context, script.data(), static_cast<gssize>(script.size()));
  g_clear_object(&loaded);
  if (jsc.jsc_context_get_exception(context) != nullptr) return 2;
  JSCValue *function = jsc.jsc_context_get_value(context, "FindProxyForURL");
  // A script can load without error and still lack the function, or use the name for something
  // else, so the kind of the value is tested before the call.
  if (function == nullptr || !jsc.jsc_value_is_function(function)) return 3;
  JSCValue *answer = jsc.jsc_value_function_call(function, G_TYPE_STRING, url, G_TYPE_STRING,
                                                 host, G_TYPE_NONE);
  if (jsc.jsc_context_get_exception(context) != nullptr || answer == nullptr ||
      !jsc.jsc_value_is_string(answer))
    return 4;
  char *text = jsc.jsc_value_to_string(answer);
  return WriteWhole(fd, text, std::min(std::strlen(text), kPacAnswerMaxBytes)) ? 0 : 5;
}

// The program started again as a PAC child runs only the script, before
// anything else of the program starts.
__attribute__((constructor)) void PlatformProxy_PacChildMain() {
  const char *flag = std::getenv(kPacChildVariable);
  // In an ordinary start the variable is missing, so the constructor returns and the program goes
  // on as usual.
  if (flag == nullptr || std::strcmp(flag, "1") != 0) return;
  // The child ends with the thread that waits for it, whatever ends that:
  // it never runs on as an orphan.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Checked after the prctl call on purpose. If the parent died before that call, no death signal
  // would come, but getppid would no longer match the recorded id and the child ends here.
  const char *parent = std::getenv(kPacParentVariable);
  if (parent == nullptr || std::atol(parent) != static_cast<long>(getppid())) _exit(7);
  std::string request;
  char buffer[65536];
  for (;;) {
    // Reads to the end of the input, since one read may return just part of a large script.
    ssize_t n = read(0, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    request.append(buffer, static_cast<size_t>(n));
  }
  size_t first = request.find('\0');
  // When the first NUL is missing, second becomes npos as well, so the single test below covers
  // both cases.
  size_t second = first == std::string::npos ? first : request.find('\0', first + 1);
  if (second == std::string::npos) _exit(6);
  std::string url = request.substr(0, first);
  std::string host = request.substr(first + 1, second - first - 1);
  // _exit ends the process without running exit handlers or static destructors, and main is never
  // reached.
  _exit(RunPacChild(request.substr(second + 1), url.c_str(), host.c_str(), 1));
}

// The host part of a URL for FindProxyForURL.
std::string HostOf(const char *url) {
  std::string_view text(url);
  size_t start = text.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = text.find_first_of("/?#", start);
  std::string_view authority = text.substr(start, end == std::string_view::npos ? end : end - start);
  // User information ends at the last '@' and is removed first, because a colon in
  // "user:password@" would otherwise pass for the start of the port.
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    return std::string(authority.substr(1, close == std::string_view::npos ? close : close - 1));
  }
  size_t colon = authority.find(':');
  return Lower(authority.substr(0, colon));
}

bool FromPac(const char *url, std::string *list) {
  std::string pac_url;
  {
    std::lock_guard<std::mutex> lock(Settings().mutex);
    pac_url = Settings().pac_url;
  }
  // Runs on the copy, after the lock is released, since the fetch can take up to 30 seconds. The
  // script is fetched anew for each resolution, and a failure lets the next source answer.
  if (pac_url.empty()) return false;
  std::string script;
  if (!FetchScript(pac_url, &script)) return false;
  return PlatformProxy_RunPac(script, url, list, kPacTimeoutMs);
}

// ---- GIO and the environment -----------------------------------------------------------

bool FromGio(const char *url, std::string *list) {
  GProxyResolver *resolver = g_proxy_resolver_get_default();
  if (resolver == nullptr) return false;
  GError *error = nullptr;
  // A synchronous look-up that can block, so callers that must not wait should use a job.
  gchar **proxies = g_proxy_resolver_lookup(resolver, url, nullptr, &error);
  if (proxies == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  std::string out;
  bool any_proxy = false;
  for (gchar **entry = proxies; *entry != nullptr; entry++) {
    std::string text = *entry;
    std::string normal;
    if (Lower(text) == "direct://") {
      normal = "direct://";
    } else if (NormaliseProxy(text, &normal)) {
      any_proxy = true;
    } else {
      continue;
    }
    if (!out.empty()) out += ", ";
    out += normal;
  }
  g_strfreev(proxies);
  // The resolver without desktop settings answers direct for everything;
  // the environment then still has its say.
  if (!any_proxy) return false;
  *list = out;
  return true;
}

// Treats an unset variable and an empty one alike: both give an empty string.
std::string GetEnv(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool ParseIpv4(std::string_view text, uint32_t *address) {
  std::string copy(text);
  in_addr parsed{};
  if (inet_pton(AF_INET, copy.c_str(), &parsed) != 1) return false;
  *address = ntohl(parsed.s_addr);
  return true;
}

// no_proxy as libcurl reads it: "*", host names matching exactly or as a
// domain suffix (a leading dot optional), and IPv4 addresses or CIDR ranges.
bool IsExempt(const std::string &host, const std::string &no_proxy) {
  uint32_t host_ip = 0;
  bool host_is_ip = ParseIpv4(host, &host_ip);
  for (std::string entry : Split(no_proxy, ", ")) {
    if (entry.empty()) continue;
    if (entry == "*") return true;
    entry = Lower(entry);
    if (host_is_ip) {
      size_t slash = entry.find('/');
      uint32_t network = 0;
      // An address is compared with addresses alone; a name in the list is skipped. Without a
      // slash, substr takes the whole entry and all 32 bits have to match.
      if (!ParseIpv4(std::string_view(entry).substr(0, slash), &network)) continue;
      int bits = 32;
      if (slash != std::string::npos) bits = std::atoi(entry.c_str() + slash + 1);
      if (bits < 0 || bits > 32) continue;
      uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
      if ((host_ip & mask) == (network & mask)) return true;
      continue;
    }
    if (entry[0] == '.') entry.erase(0, 1);
    if (host == entry) return true;
    if (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
        host[host.size() - entry.size() - 1] == '.')
      return true;
  }
  return false;
}

std::string EnvironmentBypass() {
  // The lower-case variable wins, and an empty one falls through to the upper-case one.
  std::string no_proxy = GetEnv("no_proxy");
  return no_proxy.empty() ? GetEnv("NO_PROXY") : no_proxy;
}

// The proxy variable for scheme, by libcurl's rules, as an entry.
bool EnvironmentProxy(const std::string &scheme, std::string *list) {
  // http_proxy only in lower case: HTTP_PROXY may be set by a CGI request.
  std::vector<std::string> names = {scheme + "_proxy"};
  if (scheme != "http") {
    std::string upper = scheme + "_PROXY";
    for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    names.push_back(upper);
  }
  // The general variables come last, so a variable for the scheme beats them. For "https" the
  // order is https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY, and a value that isn't a proxy is
  // logged and passed over.
  names.push_back("all_proxy");
  names.push_back("ALL_PROXY");
  for (const std::string &name : names) {
    std::string value = GetEnv(name.c_str());
    if (value.empty()) continue;
    std::string entry;
    if (!NormaliseProxy(value, &entry)) {
      KVT_LOG(1, 0, "Proxy variable %s ignored: not a proxy URL", name.c_str());
      continue;
    }
    *list = entry;
    return true;
  }
  return false;
}

// GNOME's proxy settings, read only where GIO's resolver reads them: under a
// GNOME desktop with the schema installed. False when there are none.
bool ReadDesktopSettings(PlatformProxySettings *settings) {
  std::string desktops = GetEnv("XDG_CURRENT_DESKTOP");
  // The variable can name several desktops, as in "ubuntu:GNOME", so it is searched for the name
  // instead of compared with it.
  if (desktops.find("GNOME") == std::string::npos) return false;
  static const char kSchema[] = "org.gnome.system.proxy";
  GSettingsSchemaSource *source = g_settings_schema_source_get_default();
  GSettingsSchema *schema =
      source != nullptr ? g_settings_schema_source_lookup(source, kSchema, TRUE) : nullptr;
  if (schema == nullptr) return false; // g_settings_new would abort
  g_settings_schema_unref(schema);
  GSettings *proxy = g_settings_new(kSchema);
  gchar *mode = g_settings_get_string(proxy, "mode");
  bool manual = std::strcmp(mode, "manual") == 0;
  bool automatic = std::strcmp(mode, "auto") == 0;
  g_free(mode);
  // A PAC address the caller has already filled in is kept. If the desktop is set to automatic but
  // gives no address, auto_discover reports that.
  if (automatic && settings->auto_config_url.empty()) {
    gchar *url = g_settings_get_string(proxy, "autoconfig-url");
    settings->auto_config_url = url;
    settings->auto_discover = url[0] == '\0';
    g_free(url);
  }
  if (manual) {
    GSettings *http = g_settings_get_child(proxy, "http");
    gchar *host = g_settings_get_string(http, "host");
    int port = g_settings_get_int(http, "port");
    std::string entry;
    // An empty host or a port of 0 means that no HTTP proxy is set, and the proxy field stays as
    // it was.
    if (host[0] != '\0' && port > 0 && NormaliseProxy(std::string(host) + ":" + std::to_string(port), &entry))
      settings->proxy = entry;
    g_free(host);
    g_object_unref(http);
  }
  if (manual || automatic) {
    gchar **hosts = g_settings_get_strv(proxy, "ignore-hosts");
    for (gchar **host = hosts; *host != nullptr; host++) {
      if (!settings->bypass.empty()) settings->bypass += ", ";
      settings->bypass += *host;
    }
    g_strfreev(hosts);
  }
  g_object_unref(proxy);
  return manual || automatic;
}

// A proxy variable is set (HTTP_PROXY too: libproxy would read it, libcurl
// does not).
bool HasProxyVariables() {
  static const char *const kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                       "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  for (const char *name : kNames)
    if (!GetEnv(name).empty()) return true;
  return false;
}

} // namespace

bool PlatformProxy_FromEnvironment(const char *url, std::string *list) {
  KVT_CHECK_POINTER(url);
  std::string_view text(url);
  size_t colon = text.find("://");
  if (colon == std::string_view::npos) return false;
  std::string no_proxy = EnvironmentBypass();
  // An exempt host gives false, the same result as having no proxy variable, and the list is left
  // untouched.
  if (!no_proxy.empty() && IsExempt(HostOf(url), no_proxy)) return false;
  return EnvironmentProxy(Lower(text.substr(0, colon)), list);
}

bool PlatformProxy_ConvertPacAnswer(const char *answer, std::string *list) {
  KVT_CHECK_POINTER(answer);
  std::string out;
  bool any = false;
  for (const std::string &field : Split(answer, ";")) {
    if (field.empty()) continue;
    size_t blank = field.find_first_of(" \t");
    std::string keyword = Lower(std::string_view(field).substr(0, blank));
    std::string entry;
    // DIRECT has to stand alone. With text after it, the keyword reaches the scheme table below,
    // matches nothing and the answer is refused.
    if (keyword == "direct" && blank == std::string::npos) {
      entry = "direct://";
    } else {
      if (blank == std::string::npos) return false;
      std::string target = Trim(std::string_view(field).substr(blank));
      const char *scheme = nullptr;
      if (keyword == "proxy" || keyword == "http") scheme = "http";
      else if (keyword == "https") scheme = "https";
      else if (keyword == "socks" || keyword == "socks4") scheme = "socks4";
      else if (keyword == "socks5") scheme = "socks5";
      if (scheme == nullptr || !IsHostPort(target)) return false;
      entry = std::string(scheme) + "://" + target;
    }
    if (any) out += ", ";
    out += entry;
    any = true;
  }
  if (!any) return false;
  *list = out;
  return true;
}

bool PlatformProxy_RunPac(const std::string &script, const char *url, std::string *list,
                          int32_t timeout_ms) {
  KVT_CHECK_POINTER(url);
  KVT_CHECK_POINTER(list);
  // The request goes in through a memory file on the child's standard input:
  // url, host and script, each ended by a NUL.
  int input = memfd_create("kvt-pac", MFD_CLOEXEC);
  if (input < 0) return false;
  std::string host = HostOf(url);
  std::string request = std::string(url) + '\0' + host + '\0' + script;
  bool written = static_cast<size_t>(write(input, request.data(), request.size())) == request.size();
  // The child's descriptor shares this file offset. Without the rewind it would start at the end
  // of the request and read nothing.
  if (!written || lseek(input, 0, SEEK_SET) != 0) {
    close(input);
    return false;
  }
  int fds[2];
  // Close-on-exec keeps both ends out of every started program, except for the copy that dup2
  // makes for the child. A stray copy of the write end elsewhere would hold back the end of the
  // answer.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    close(input);
    return false;
  }
  // A fresh program image rather than a fork: a fork of this threaded process
  // could inherit a lock some other thread held.
  std::vector<std::string> environment;
  for (char **entry = environ; *entry != nullptr; entry++)
    if (std::strncmp(*entry, kPacChildVariable, std::strlen(kPacChildVariable)) != 0 &&
        std::strncmp(*entry, kPacParentVariable, std::strlen(kPacParentVariable)) != 0)
      environment.push_back(*entry);
  environment.push_back(std::string(kPacChildVariable) + "=1");
  environment.push_back(std::string(kPacParentVariable) + "=" + std::to_string(getpid()));
  // Filled after the environment is complete, because the pointers lead into its strings and a
  // growing vector could move them. Both vectors have to live until posix_spawn returns.
  std::vector<char *> envp;
  for (std::string &entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  char program[] = "/proc/self/exe";
  char name[] = "kvt-pac";
  char *argv[] = {name, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  // A group of its own: the terminal's interrupt is ours to handle, and the
  // child ends when we do (its parent-death signal).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, program, &actions, &attributes, argv, envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(input);
  // posix_spawn returns the error number itself, so anything but 0 means that no child exists and
  // there is nothing to wait for.
  if (spawned != 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  // The parent has to give up its own write end, or the read below would never see the end of the
  // stream after the child exits.
  close(fds[1]);
  std::string answer;
  bool ready = false;
  bool no_engine = false;
  double deadline = Time_GetMonotonicSeconds() + kPacStartMs / 1000.0;
  bool timed_out = false;
  for (;;) {
    // Worked out again on each turn from a monotonic clock, so interrupted polls and an answer in
    // many small pieces can't stretch the limit.
    int left = static_cast<int>((deadline - Time_GetMonotonicSeconds()) * 1000.0);
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd entry{fds[0], POLLIN, 0};
    int polled = poll(&entry, 1, left);
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) continue;
    char buffer[4096];
    ssize_t n = read(fds[0], buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 bytes means the child has closed its output, normally by exiting. Its exit
    // status decides later whether the bytes count as an answer.
    if (n <= 0) break;
    const char *bytes = buffer;
    if (!ready) {
      // The limit counts the script's own run from the ready mark on. A
      // child without the engine sends why in place of the mark.
      no_engine = buffer[0] == kPacNoEngine;
      if (buffer[0] != kPacReady && !no_engine) {
        timed_out = true; // never happens with our child; stop it all the same
        break;
      }
      ready = true;
      // Replaces the rest of the 60-second start limit with the script's own. With FromPac's value
      // the script has 10 seconds from this moment, however long the start took.
      deadline = Time_GetMonotonicSeconds() + timeout_ms / 1000.0;
      bytes++;
      n--;
    }
    if (answer.size() + static_cast<size_t>(n) > kPacAnswerMaxBytes) {
      timed_out = true; // never happens with our child; treat as junk
      break;
    }
    answer.append(bytes, static_cast<size_t>(n));
  }
  // Closed before the wait, so a child that is still writing gets an error or a signal instead of
  // blocking on a full pipe while we wait for it.
  close(fds[0]);
  if (timed_out) {
    // The child hasn't been waited for yet, so its process id can't have been given to another
    // process.
    kill(pid, SIGKILL);
    if (ready)
      KVT_LOG(1, 0, "Proxy auto-configuration script stopped after %d ms", timeout_ms);
    else
      KVT_LOG(1, 0, "Proxy auto-configuration child not ready after %d ms", kPacStartMs);
  }
  int status = 0;
  pid_t waited;
  // Needed on every path after a successful spawn, since an exited child stays a zombie until it
  // is waited for.
  while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  // A child whose status cannot be read gave no answer we can trust.
  if (waited != pid) status = W_EXITCODE(1, 0);
  if (no_engine && !timed_out) {
    KVT_LOG(1, 0, "Proxy auto-configuration scripts cannot run: %.400s", answer.c_str());
    return false;
  }
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // A timeout has been logged above. A child ended by a signal shows as a negative number, so
    // signal 9 is logged as -9 and can't be mistaken for an exit code.
    if (!timed_out)
      KVT_LOG(1, 0, "Proxy auto-configuration script failed (%d)",
              WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status));
    return false;
  }
  if (!PlatformProxy_ConvertPacAnswer(answer.c_str(), list)) {
    KVT_LOG(1, 0, "Proxy auto-configuration answer ignored: %.200s", answer.c_str());
    return false;
  }
  return true;
}

bool PlatformProxy_Resolve(const char *url, std::string *list) {
  KVT_CHECK_POINTER(url);
  KVT_CHECK_POINTER(list);
  // Cleared first, so a false result leaves an empty list and not the answer for an earlier URL.
  list->clear();
  // Only transfers of these schemes go through proxies.
  if (strncasecmp(url, "http://", 7) != 0 && strncasecmp(url, "https://", 8) != 0) return false;
  // A PAC script that can't be fetched, fails or gives an unusable answer doesn't end the
  // resolution; the sources below are asked instead.
  if (FromOverride(list) || FromPac(url, list)) return true;
  // With proxy variables set the environment decides, by libcurl's rules:
  // GIO's resolver off GNOME is libproxy, which reads the same variables by
  // other rules (upper-case HTTP_PROXY, no no_proxy suffixes).
  if (HasProxyVariables()) return PlatformProxy_FromEnvironment(url, list);
  return FromGio(url, list);
}

bool PlatformProxy_SetOverride(const char *proxy) {
  std::lock_guard<std::mutex> lock(Settings().mutex);
  // NULL and an empty text both remove the override. The entries aren't checked here but each time
  // FromOverride reads them.
  Settings().override_list = proxy != nullptr ? proxy : "";
  return true;
}

bool PlatformProxy_SetAutoConfigUrl(const char *url) {
  std::lock_guard<std::mutex> lock(Settings().mutex);
  Settings().pac_url = url != nullptr ? url : "";
  return true;
}

void PlatformProxy_GetSettings(PlatformProxySettings *settings) {
  KVT_CHECK_POINTER(settings);
  *settings = PlatformProxySettings();
  // The result can be ignored because the field is written on success alone and so stays empty
  // without a usable override.
  FromOverride(&settings->proxy);
  {
    // Has to come before the desktop settings are read, because ReadDesktopSettings keeps an
    // address it finds already set.
    std::lock_guard<std::mutex> lock(Settings().mutex);
    settings->auto_config_url = Settings().pac_url;
  }
  // The override decides every URL: nothing below is asked.
  if (!settings->proxy.empty()) return;
  if (!HasProxyVariables()) {
    ReadDesktopSettings(settings);
    return;
  }
  // Reports the proxy for http URLs alone; an https URL may resolve to another one through
  // https_proxy.
  EnvironmentProxy("http", &settings->proxy);
  settings->bypass = EnvironmentBypass();
}

// ---- Jobs ---------------------------------------------------------------------------

struct PlatformProxyJob {
  IOWorkerPacket packet{}; // first: the worker hands it back
  // One reference belongs to the creator, and PlatformProxy_StartJob adds one for the worker.
  // Whichever side lets go last deletes the job, so it can be given up while it is still running.
  std::atomic<int32_t> references{1};
  // Guards the fields below once the job has been handed to a worker.
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool done = false;
  // Tells a finished job without a proxy from one with a list. Both have done set.
  bool has_list = false;
  std::string url;
  std::string list;
  PlatformProxyDoneFn on_done = nullptr;
};

namespace {

void PlatformProxy_ReleaseJob(PlatformProxyJob *job) {
  // fetch_sub returns the count before the subtraction, so 1 means that this was the last
  // reference.
  if (job->references.fetch_sub(1) == 1) delete job;
}

void PlatformProxy_RunJob(void *, IOWorkerPacket *packet) {
  // Valid because packet is the first member, so the packet's address is also the job's address.
  auto *job = reinterpret_cast<PlatformProxyJob *>(packet);
  std::string list;
  // Runs without the lock, since a resolution can take long and PlatformProxy_WaitJob must still
  // be able to time out meanwhile.
  bool found = PlatformProxy_Resolve(job->url.c_str(), &list);
  PlatformProxyDoneFn on_done;
  {
    std::lock_guard<std::mutex> lock(job->mutex);
    job->list = list;
    job->has_list = found && !list.empty();
    job->done = true;
    // Copied while the job is sure to exist: the release below may delete it before the callback
    // is called.
    on_done = job->on_done;
    job->changed.notify_all();
  }
  PlatformProxy_ReleaseJob(job);
  // Called on the worker's thread after done is set, so a callback that leads to
  // PlatformProxy_GetList finds the result in place.
  if (on_done != nullptr) on_done();
}

} // namespace

// The caller owns the first reference and has to return it through PlatformProxy_DeleteJob,
// whether or not the job was started.
PlatformProxyJob *PlatformProxy_CreateJob() { return new PlatformProxyJob(); }

bool PlatformProxy_StartJob(PlatformProxyJob *job, const char *url, PlatformProxyDoneFn done) {
  KVT_CHECK_POINTER(job);
  if (url == nullptr || url[0] == '\0' || IOWorker_GetPort() == nullptr) return false;
  {
    std::lock_guard<std::mutex> lock(job->mutex);
    // A job runs at most once. This is also why the list can't change after done is set.
    if (job->started) return false;
    job->started = true;
    job->url = url;
    job->on_done = done;
  }
  job->packet.function = PlatformProxy_RunJob;
  // Taken before posting, because the worker may finish and drop its reference before
  // IOWorker_Post returns.
  job->references.fetch_add(1);
  if (!IOWorker_Post(job, &job->packet)) {
    // No worker holds the job, so its reference is taken back: the count goes from 2 to 1 and the
    // caller's own still keeps the job alive.
    job->references.fetch_sub(1);
    return false;
  }
  return true;
}

bool PlatformProxy_WaitJob(PlatformProxyJob *job, int32_t timeout_ms) {
  KVT_CHECK_POINTER(job);
  std::unique_lock<std::mutex> lock(job->mutex);
  // Nothing would ever signal a job that wasn't started, so it fails at once instead of using up
  // the timeout.
  if (!job->started) return false;
  // The predicate covers a job that finished before the wait as well as spurious wake-ups. A
  // timeout of 0 or less just asks whether the job is done.
  return job->changed.wait_for(lock, std::chrono::milliseconds(std::max(timeout_ms, 0)),
                               [job] { return job->done; });
}

const char *PlatformProxy_GetList(PlatformProxyJob *job) {
  KVT_CHECK_POINTER(job);
  std::lock_guard<std::mutex> lock(job->mutex);
  // NULL means either not finished or no proxy found; PlatformProxy_WaitJob tells the two apart.
  // The pointer leads into the job and is valid until the caller deletes it.
  return job->done && job->has_list ? job->list.c_str() : nullptr;
}

void PlatformProxy_DeleteJob(PlatformProxyJob *job) {
  if (job == nullptr) return;
  // Doesn't cancel a running job: the worker finishes, still calls the callback and then drops the
  // last reference.
  PlatformProxy_ReleaseJob(job);
}

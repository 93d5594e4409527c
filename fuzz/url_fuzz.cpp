// URLs, queries and relative references from outside. Every reader runs on
// the text; the encoders must decode back to the text; results that do not
// fit must come back empty, never cut.
#include <cstring>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/url.h"
#include "fuzz/fuzz.h"

namespace {

// Splits the input into a URL and a second text, then runs three groups of calls on them. Readers
// takes the URL apart, Changers edits it and combines it with the second text, and Encoders checks
// that encoded text decodes back to itself. The target limits the input to 2048 bytes and cuts it
// at the first zero byte, and the unchecked copies into buffers of kRoom bytes rely on that limit.
constexpr int32_t kRoom = 4096;

bool Collect(void *user, int32_t, const char *name, const char *value) {
  static_cast<std::string *>(user)->append(name).append("=").append(value).append("&");
  return true;
}

void Readers(const char *url) {
  const char *cursor = nullptr;
  Url_SkipAuthority(url, &cursor);
  Url_FindPath(url, &cursor);
  Url_FindQuery(url, &cursor);
  Url_FindFragment(url, &cursor);
  Url_FindFilename(url, &cursor);
  Url_FindDomainStart(url, &cursor, 256);
  using Getter = bool (*)(const char *, char *, int32_t);
  for (Getter get : {Url_GetProtocol, Url_GetUsername, Url_GetPassword, Url_GetHost,
                     Url_GetHostWithoutPort, Url_GetHostWithPort, Url_GetDomain, Url_GetPath,
                     Url_GetPathWithoutFilename, Url_GetFilename, Url_GetQuery}) {
    std::vector<char> buffer(kRoom);
    get(url, buffer.data(), kRoom);
    // Filled beforehand, so a getter that fails without touching the buffer is caught: its first
    // byte would still be x, not zero.
    char small[6] = "xxxxx";
    if (!get(url, small, sizeof(small)))
      FUZZ_CHECK("url", small[0] == '\0', Fuzz_Escape(url, strlen(url)));
  }
  char value[256];
  Url_GetQueryValue(url, "a", value, sizeof(value));
  int32_t port = 0;
  Url_GetExplicitPort(url, &port);
  Url_GetPort(url);
  Url_HasScheme(url, "https");
  Url_IsSameHost(url, "http://example.test:80/");
  Url_IsSameDomain(url, "http://a.example.test/");
  Url_IsLocalhost(url);
  std::string params;
  Url_ParseQuery(url, &params, Collect);
  Dictionary *dict = Dictionary_Create();
  Url_QueryToDictionary(url, dict);
  Dictionary_Release(&dict);
}

void Changers(const char *url, const char *other) {
  std::vector<char> buffer(kRoom);
  using Edit = bool (*)(char *);
  for (Edit edit : {Url_RemoveQuery, Url_RemoveFragment, Url_RemoveFilename}) {
    // The edits work in place, so each starts from a fresh copy.
    strcpy(buffer.data(), url);
    edit(buffer.data());
  }
  strcpy(buffer.data(), url);
  Url_NormalizePath(buffer.data(), kRoom);
  strcpy(buffer.data(), url);
  Url_AppendQuery(buffer.data(), kRoom, other);
  Url_MergeQuery(url, other, buffer.data(), kRoom);
  Url_Canonicalize(url, true, buffer.data(), kRoom);
  Url_Canonicalize(url, false, buffer.data(), kRoom);
  Url_Fix(url, false, buffer.data(), kRoom);
  // Joined both ways round, so that each text serves once as the base.
  Url_Join(url, other, buffer.data(), kRoom);
  Url_Join(other, url, buffer.data(), kRoom);
  for (const char *name : {"UrlParse", "UrlDecode", "UrlEncode", "UrlQueryEncode", "UrlFix", "UrlJoin"})
    Url_MacroFunction(name, url, buffer.data(), kRoom);
}

void Encoders(const char *text) {
  size_t length = strlen(text);
  // Percent-encoding turns a byte into at most three characters, as a space into %20, and one more
  // holds the final zero; a 2-byte text gets 7.
  std::vector<char> encoded(3 * length + 1);
  std::vector<char> decoded(length + 1);
  using Encode = bool (*)(const char *, char *, int32_t);
  for (Encode encode : {Url_Encode, Url_QueryEncode}) {
    std::string detail = Fuzz_Escape(text, length);
    FUZZ_CHECK("url", encode(text, encoded.data(), static_cast<int32_t>(encoded.size())), detail);
    FUZZ_CHECK("url", Url_Decode(encoded.data(), decoded.data(), static_cast<int32_t>(decoded.size())),
               detail + " as " + encoded.data());
    FUZZ_CHECK("url", strcmp(decoded.data(), text) == 0, detail + " as " + encoded.data());
  }
  FUZZ_CHECK("url",
             Url_PercentEncode(text, -1, encoded.data(), static_cast<int32_t>(encoded.size()), true, ""),
             Fuzz_Escape(text, length));
  FUZZ_CHECK("url", Url_Decode(encoded.data(), decoded.data(), static_cast<int32_t>(decoded.size())) &&
                        strcmp(decoded.data(), text) == 0,
             Fuzz_Escape(text, length));
  // An explicit length stops halfway through the text, where the -1 above stands for all of it.
  Url_PercentEncode(text, static_cast<int32_t>(length / 2), encoded.data(),
                    static_cast<int32_t>(encoded.size()), false, nullptr);
  // Decodes the raw text, which may hold broken percent sequences that the encoders would not
  // produce.
  std::vector<char> plain(length + 1);
  Url_Decode(text, plain.data(), static_cast<int32_t>(plain.size()));
}

} // namespace

KVT_FUZZ_TARGET(url) {
  if (size > 2048) return 0;
  // The text up to the first line feed is the URL, the rest a second URL or query.
  std::string input(reinterpret_cast<const char *>(data), size);
  // Cut at the first zero byte, so that size() here and strlen in the helpers agree.
  input = input.c_str();
  std::string url = input.substr(0, input.find('\n'));
  // For "a\nb" url has size 1 and the rest starts at 2, giving "b"; without a line feed the sizes
  // are equal and other is empty.
  std::string other = url.size() < input.size() ? input.substr(url.size() + 1) : "";
  Readers(url.c_str());
  Changers(url.c_str(), other.c_str());
  // Gets the whole input, line feeds included, not just the URL.
  Encoders(input.c_str());
  return 0;
}

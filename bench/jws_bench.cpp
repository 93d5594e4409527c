// Reading a signed JSON document side by side with libjose: the same compact
// token (a 4 KiB JSON payload, RS256 or ES256) and the same public key, in one
// run. Each loop does what a caller needs to get the checked document from the
// token's text: ours through Jws_ReadJson with a key set store (the header's
// "kid" names the key); libjose's splits the compact form into its JSON shape,
// checks with jose_jws_ver and parses the decoded payload with jansson
// (jose_b64_dec_load). Both build the public key from the key's JSON
// components on every check.
#include <benchmark/benchmark.h>

#ifdef KVT_HAVE_JOSE
#include <jansson.h>
// libjose's headers declare no C linkage of their own.
extern "C" {
#include <jose/b64.h>
#include <jose/jwk.h>
#include <jose/jws.h>
}
#endif

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/certstorei.h"
#include "core/certstorejwks.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/jws.h"

// The keys and tokens are made by libjose, so without it there is nothing to run.
#ifdef KVT_HAVE_JOSE
namespace {

struct BenchToken {
  std::string compact;   // header.payload.signature
  json_t *public_jwk = nullptr;
  std::string jwks;      // {"keys": [the public key]}
};

// A JSON object of about 4 KiB: a list of catalog entries.
std::string MakePayload() {
  std::string text = "{\"iss\":\"bench\",\"items\":[";
  for (int i = 0; text.size() < 4096 - 64; ++i) {
    if (i > 0) text += ",";
    text += "{\"id\":" + std::to_string(i) + ",\"name\":\"component-" + std::to_string(i) +
            "\",\"size\":" + std::to_string(1000 + i * 37) + "}";
  }
  text += "]}";
  return text;
}

// One key and token per algorithm for the whole run, made by libjose.
const BenchToken &TokenOf(const char *alg) {
  static std::map<std::string, BenchToken> tokens;
  auto found = tokens.find(alg);
  if (found != tokens.end()) return found->second;
  BenchToken &token = tokens[alg];

  json_t *jwk = json_pack("{s:s}", "alg", alg);
  jose_jwk_gen(nullptr, jwk);
  std::string payload = MakePayload();
  json_t *jws = json_pack("{s:o}", "payload", jose_b64_enc(payload.data(), payload.size()));
  json_t *sig = json_pack("{s:{s:s,s:s}}", "protected", "alg", alg, "kid", "bench");
  jose_jws_sig(nullptr, jws, sig, jwk);
  token.compact = std::string(json_string_value(json_object_get(jws, "protected"))) + "." +
                  json_string_value(json_object_get(jws, "payload")) + "." +
                  json_string_value(json_object_get(jws, "signature"));
  json_decref(sig);
  json_decref(jws);

  jose_jwk_pub(nullptr, jwk);
  token.public_jwk = jwk;
  json_t *entry = json_deep_copy(jwk);
  json_object_set_new(entry, "kid", json_string("bench"));
  json_object_set_new(entry, "use", json_string("sig"));
  json_t *set = json_pack("{s:[o]}", "keys", entry);
  char *text = json_dumps(set, JSON_COMPACT);
  token.jwks = text;
  free(text);
  json_decref(set);
  return token;
}

void OursReadJson(benchmark::State &state, const char *alg) {
  const BenchToken &token = TokenOf(alg);
  // The reader fills the attached dictionary; Json_Reset empties it.
  Dictionary *document = Dictionary_Create();
  JSON *json = Json_Create();
  Json_SetDictionary(json, document);
  CertStoreJWKS *kind = CertStoreJWKS_Create();
  if (!Json_ReadString(json, token.jwks.c_str()) ||
      !CertStoreJWKS_SetKeys(kind, Json_GetDictionary(json))) {
    state.SkipWithError("key set refused");
  }
  Json_Reset(json);
  CertStore *store = CertStoreJWKS_GetCertStore(kind);
  CertStoreJWKS_Release(&kind);
  for (auto _ : state) {
    bool ok = Jws_ReadJson(json, nullptr, store, token.compact.data(),
                           static_cast<int32_t>(token.compact.size()), true);
    if (!ok) {
      state.SkipWithError("verification failed");
      break;
    }
    Json_Reset(json);
  }
  Json_Release(&json);
  Dictionary_Release(&document);
  CertStore_Release(&store);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(token.compact.size()));
}

// The flattened JSON form libjose reads, from the compact text.
json_t *SplitCompact(const std::string &compact) {
  size_t first = compact.find('.');
  size_t second = compact.find('.', first + 1);
  if (first == std::string::npos || second == std::string::npos) return nullptr;
  return json_pack("{s:s%,s:s%,s:s%}", "protected", compact.data(), first, "payload",
                   compact.data() + first + 1, second - first - 1, "signature",
                   compact.data() + second + 1, compact.size() - second - 1);
}

void JoseVerify(benchmark::State &state, const char *alg) {
  const BenchToken &token = TokenOf(alg);
  for (auto _ : state) {
    json_t *jws = SplitCompact(token.compact);
    bool ok = jws != nullptr && jose_jws_ver(nullptr, jws, nullptr, token.public_jwk, false);
    // Decodes and parses the payload in one step.
    json_t *document = ok ? jose_b64_dec_load(json_object_get(jws, "payload")) : nullptr;
    ok = document != nullptr;
    json_decref(document);
    json_decref(jws);
    if (!ok) {
      state.SkipWithError("verification failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(token.compact.size()));
}

} // namespace

BENCHMARK_CAPTURE(OursReadJson, RS256, "RS256");
BENCHMARK_CAPTURE(JoseVerify, RS256, "RS256");
BENCHMARK_CAPTURE(OursReadJson, ES256, "ES256");
BENCHMARK_CAPTURE(JoseVerify, ES256, "ES256");
#endif

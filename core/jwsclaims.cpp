// The claim list and the time checks.
#include "core/jwsclaims.h"

#include "core/core.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/linux/clock.h"

// Grows an array of callbacks with their user pointers and runs it over a payload dictionary.
// Jws_ValidateClaims takes the root object from parsed JSON and hands it to JwsClaims_Validate,
// which passes it to the callbacks in the order they were added. The exp and nbf checks fit the
// same callback type and read the clock on each call.
static const char kModule[] = "core/jwsclaims";

namespace {

void Delete(void *object_address) {
  auto **self = static_cast<JwsClaims **>(object_address);
  // Only the array is freed; user pointers stay the caller's and must remain valid as long as the
  // checks can run.
  if ((*self)->checks != nullptr) KVT_FREE((*self)->checks);
  KVT_FREE(*self);
  *self = nullptr;
}

// The claim as a number; absent or not a number gives the caller's default.
bool ReadClaim(Dictionary *payload, const char *name, double *value) {
  return payload != nullptr && Dictionary_GetFloat64(payload, name, value);
}

bool AbsentAnswer(void *user) {
  KVT_CHECK_POINTER(user);
  return *static_cast<const uint8_t *>(user) != 0;
}

} // namespace

JwsClaims *JwsClaims_Create() { return KVT_CLASS_CREATE(JwsClaims, JWSCLAIMS_CLASS_ID, &Delete); }

void JwsClaims_Release(JwsClaims **claims) { KVT_RELEASE_CLASS(claims, JWSCLAIMS_CLASS_ID); }

bool JwsClaims_AddCheck(JwsClaims *claims, void *user, JwsClaimCheck check) {
  KVT_CHECK_CLASS(claims, JWSCLAIMS_CLASS_ID);
  KVT_CHECK_POINTER(check);
  if (claims->count == claims->capacity) {
    // Capacity doubles from 4, so the fifth check moves four entries into a block of eight.
    int32_t capacity = claims->capacity == 0 ? 4 : claims->capacity * 2;
    auto *grown = static_cast<JwsClaim *>(KVT_ALLOC(capacity * sizeof(JwsClaim), MEMORY_ZERO));
    for (int32_t i = 0; i < claims->count; i++) grown[i] = claims->checks[i];
    if (claims->checks != nullptr) KVT_FREE(claims->checks);
    claims->checks = grown;
    claims->capacity = capacity;
  }
  claims->checks[claims->count++] = JwsClaim{user, check};
  return true;
}

bool JwsClaims_Validate(JwsClaims *claims, Dictionary *payload) {
  KVT_CHECK_CLASS(claims, JWSCLAIMS_CLASS_ID);
  for (int32_t i = 0; i < claims->count; i++)
    if (!claims->checks[i].check(payload, claims->checks[i].user)) return false;
  return true;
}

bool Jws_ValidateClaims(JSON *json, JwsClaims *claims) {
  if (claims == nullptr) return true;
  KVT_CHECK_POINTER(json);
  Dictionary *document = Json_GetDictionary(json);
  // A document without a root object still runs the checks, with a null payload, so exp and nbf
  // then give their absent answer.
  return JwsClaims_Validate(claims, document != nullptr ? Dictionary_Unwrap(document) : nullptr);
}

bool JwsClaims_CheckExp(Dictionary *payload, void *user) {
  double exp = 0;
  if (!ReadClaim(payload, "exp", &exp)) return AbsentAnswer(user);
  double now = Time_GetUnixSeconds();
  // The expiry second itself is refused: with exp 1000, 999 passes and 1000 fails.
  if (now >= exp) {
    KVT_LOG(3, 0, "JWS claim exp failed validation (%.0f >= %.0f)", now, exp);
    return false;
  }
  return true;
}

bool JwsClaims_CheckNbf(Dictionary *payload, void *user) {
  double nbf = 0;
  if (!ReadClaim(payload, "nbf", &nbf)) return AbsentAnswer(user);
  double now = Time_GetUnixSeconds();
  // The bound is inclusive here: with nbf 1000, a clock at 1000 passes.
  if (now < nbf) {
    KVT_LOG(3, 0, "JWS claim nbf failed validation (%.0f < %.0f)", now, nbf);
    return false;
  }
  return true;
}

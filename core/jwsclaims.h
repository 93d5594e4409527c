// Claim checks run on the payload of a verified JWS: an ordered list of
// {user data, check} pairs, and the "exp" and "nbf" checks the system
// installs. No clock skew is allowed.
#pragma once

#include <cstdint>

#include "core/core-class.h"

struct Dictionary;
struct JSON;

constexpr uint32_t JWSCLAIMS_CLASS_ID = 0xc5e50a47;

typedef bool (*JwsClaimCheck)(Dictionary *payload, void *user);

struct JwsClaim {
  void *user;
  JwsClaimCheck check;
};

struct JwsClaims {
  ClassObject header;
  JwsClaim *checks;
  int32_t count;
  int32_t capacity;
};

JwsClaims *JwsClaims_Create();
void JwsClaims_Release(JwsClaims **claims);
bool JwsClaims_AddCheck(JwsClaims *claims, void *user, JwsClaimCheck check);
// Runs the checks in order, stopping at the first false; true without checks.
bool JwsClaims_Validate(JwsClaims *claims, Dictionary *payload);
// True without claims; else the checks on the payload's root object.
bool Jws_ValidateClaims(JSON *json, JwsClaims *claims);
// user points to one byte: the answer when the claim is absent.
bool JwsClaims_CheckExp(Dictionary *payload, void *user);
bool JwsClaims_CheckNbf(Dictionary *payload, void *user);

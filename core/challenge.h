// The credential challenge broker: the one place where the process asks its
// user for credentials and remembers the answers. Requesters fire
// ("Challenge", "Request") with their own instance id as sender and observe
// ("Challenge", "Response") for that id. The broker answers from its cache,
// from the credentials the platform stored for a web login, or by prompting
// the user interface one request at a time (("Challenge", "PromptRequest"),
// answered by ("Challenge", "PromptResponse")).
//
// Everything runs on the main thread (the notification center's owner). In
// an elevated worker the broker observes nothing: its requests travel to the
// user-interface process and are answered there.
#pragma once

#include <cstdint>

#include "core/dictionary.h"

enum : uint32_t {
  CHALLENGE_ANSWER_CLASS_ID = 0xfddf4f14,
};

// Request filters.
extern const char kChallengeFilterServer[];  // "webgetserver"
extern const char kChallengeFilterProxy[];   // "webgetproxy"
extern const char kChallengeFilterStorage[]; // "storagedecrypt"

// Aborts when called twice; unless worker, observes "Request" and
// "PromptResponse" of every sender.
bool Challenge_Init(bool worker);
// Aborts when not initialised; drops every pending request and answer.
bool Challenge_Uninit();

// Fires ("Challenge", "Request") with requester as sender through the event
// queue. The requester must already observe ("Challenge", "Response") for
// its own id.
bool Challenge_Request(Dictionary *request, const char *requester);
// Marks the cached answer matching request as not to be replayed; true when
// there was one.
bool Challenge_MarkInvalid(Dictionary *request);
// Merges the newest cached answer of filter into out; true when found.
bool Challenge_GetLastAnswer(const char *filter, Dictionary *out);

// The number of pending requests and cached answers (for diagnostics).
int32_t Challenge_GetPendingCount();
int32_t Challenge_GetAnswerCount();

// ---- Internal steps (exposed for the observers) -------------------------------------

typedef bool (*ChallengeMatcher)(Dictionary *a, Dictionary *b);

bool Challenge_OnRequest(void *user, const char *type, const char *notification,
                         const char *sender, Dictionary *info);
bool Challenge_OnPromptResponse(void *user, const char *type, const char *notification,
                                const char *sender, Dictionary *info);
ChallengeMatcher Challenge_GetMatcher(Dictionary *payload);
bool Challenge_MatchWebGet(Dictionary *a, Dictionary *b);
bool Challenge_MatchStorage(Dictionary *a, Dictionary *b);
bool Challenge_StringEquals(Dictionary *a, Dictionary *b, const char *key);
bool Challenge_IntEquals(Dictionary *a, Dictionary *b, const char *key);

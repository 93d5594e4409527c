// The credential challenge broker. Pending requests and cached answers are
// two lists guarded by one re-entrant critical section: responses are fired
// while it is held, and a requester's observer may come back into the broker.
#include "core/challenge.h"

#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/linux/critsection.h"
#include "core/linux/platform.h"
#include "core/notification.h"
#include "core/str.h"

// Matches credential requests with answers and asks for one prompt at a time. Challenge_Request
// posts a notification that arrives in Challenge_OnRequest, which queues a copy and tries a
// remembered answer; Challenge_PromptNext then tries the platform's stored credential and, failing
// that, requests a prompt. Challenge_OnPromptResponse remembers the reply, delivers it to the
// matching requests and moves on to the next prompt. Challenge_Init must run first, since it
// creates the section that guards both lists. In a worker it registers no observers, so requests
// are not queued there.
static const char kModule[] = "core/challenge";

const char kChallengeFilterServer[] = "webgetserver";
const char kChallengeFilterProxy[] = "webgetproxy";
const char kChallengeFilterStorage[] = "storagedecrypt";

namespace {

const char kType[] = "Challenge";

// Owns the request, a copy made by Challenge_QueueRequest. Copying the struct copies just the
// pointer, so one holder at a time may release it: the pending list, or the vector in
// Challenge_AnswerPending.
struct ChallengePending {
  Dictionary *request = nullptr;
  char requester[37] = {};
};

struct ChallengeAnswer {
  uint32_t class_id = CHALLENGE_ANSWER_CLASS_ID;
  Dictionary *answer = nullptr;
  int32_t use_count = 0;
};

struct ChallengeState {
  bool initialized = false;
  bool worker = false;
  std::list<ChallengePending> pending; // oldest first
  // A std::list keeps its elements in place, so a pointer from Challenge_FindAnswer stays valid
  // while other answers are added or removed.
  std::list<ChallengeAnswer> answers;  // in order of creation
  CriticalSection *section = nullptr;
  // While this is true, Challenge_PromptNext requests no further prompt.
  bool prompt_shown = false;
};

ChallengeState g_challenge;

class ChallengeLock {
public:
  ChallengeLock() { CriticalSection_Enter(g_challenge.section, __FILE__, __LINE__); }
  ~ChallengeLock() { CriticalSection_Leave(g_challenge.section, __FILE__, __LINE__); }
  ChallengeLock(const ChallengeLock &) = delete;
  ChallengeLock &operator=(const ChallengeLock &) = delete;
};

// Gives the broker a dictionary of its own, so that it can set "attempt" or remove "password"
// without changing the caller's.
Dictionary *Challenge_Copy(Dictionary *source) {
  Dictionary *copy = Dictionary_Create();
  Dictionary_Merge(copy, source, 0);
  return copy;
}

// A missing text counts as the empty one.
std::string Challenge_Text(Dictionary *dict, const char *key) {
  const char *text = nullptr;
  if (!Dictionary_GetString(dict, key, &text) || text == nullptr) return std::string();
  return text;
}

} // namespace

// ---- Matching ---------------------------------------------------------------------

bool Challenge_StringEquals(Dictionary *a, Dictionary *b, const char *key) {
  // A missing or null value on either side counts as different, so two records that both lack the
  // key do not match.
  const char *x = nullptr;
  const char *y = nullptr;
  if (!Dictionary_GetString(a, key, &x) || !Dictionary_GetString(b, key, &y)) return false;
  if (x == nullptr || y == nullptr) return false;
  return std::strcmp(x, y) == 0;
}

bool Challenge_IntEquals(Dictionary *a, Dictionary *b, const char *key) {
  int64_t x = 0;
  int64_t y = 0;
  if (!Dictionary_GetInt64(a, key, &x) || !Dictionary_GetInt64(b, key, &y)) return false;
  return x == y;
}

// Host alone is not enough: an answer for one realm or type must not go to a request for another
// on the same host.
bool Challenge_MatchWebGet(Dictionary *a, Dictionary *b) {
  return Challenge_StringEquals(a, b, "filter") && Challenge_StringEquals(a, b, "host") &&
         Challenge_StringEquals(a, b, "realm") && Challenge_IntEquals(a, b, "type");
}

bool Challenge_MatchStorage(Dictionary *a, Dictionary *b) {
  return Challenge_StringEquals(a, b, "filter") && Challenge_StringEquals(a, b, "host");
}

// Case is ignored when the matcher is picked, but the matchers themselves compare the filter text
// exactly. A missing or unknown filter aborts, so the payload must carry one of the three known
// filters.
ChallengeMatcher Challenge_GetMatcher(Dictionary *payload) {
  const char *filter = nullptr;
  if (!Dictionary_GetString(payload, "filter", &filter) || filter == nullptr)
    KVT_ABORT("Dictionary missing filter key");
  if (String_EqualsIgnoreCase(filter, kChallengeFilterServer) ||
      String_EqualsIgnoreCase(filter, kChallengeFilterProxy))
    return Challenge_MatchWebGet;
  if (String_EqualsIgnoreCase(filter, kChallengeFilterStorage)) return Challenge_MatchStorage;
  KVT_ABORT("Unknown filter value (%s)", filter);
  return nullptr;
}

// ---- Lists ----------------------------------------------------------------------------

static void Challenge_QueueRequest(Dictionary *request, const char *requester) {
  ChallengePending entry;
  entry.request = Challenge_Copy(request);
  String_Copy(entry.requester, requester != nullptr ? requester : "", sizeof(entry.requester));
  g_challenge.pending.push_back(entry);
}

static ChallengeAnswer *Challenge_FindAnswer(Dictionary *request, ChallengeMatcher matcher) {
  for (ChallengeAnswer &answer : g_challenge.answers)
    if (matcher(answer.answer, request)) return &answer;
  return nullptr;
}

// Searches from the back, so the answer created last wins. An answer that is updated later keeps
// its place in the list.
static ChallengeAnswer *Challenge_FindAnswerByFilter(const char *filter) {
  for (auto it = g_challenge.answers.rbegin(); it != g_challenge.answers.rend(); ++it) {
    const char *value = nullptr;
    if (Dictionary_GetString(it->answer, "filter", &value) && value != nullptr &&
        std::strcmp(value, filter) == 0)
      return &*it;
  }
  return nullptr;
}

static ChallengeAnswer *Challenge_AddAnswer(Dictionary *response) {
  ChallengeAnswer answer;
  answer.answer = Challenge_Copy(response);
  g_challenge.answers.push_back(answer);
  return &g_challenge.answers.back();
}

// Finds the element by address, not by content. The caller's pointer is invalid afterwards,
// because the element and its dictionary reference are gone.
static void Challenge_RemoveAnswer(ChallengeAnswer *answer) {
  for (auto it = g_challenge.answers.begin(); it != g_challenge.answers.end(); ++it) {
    if (&*it != answer) continue;
    Dictionary_Release(&it->answer);
    g_challenge.answers.erase(it);
    return;
  }
}

static void Challenge_ClearPending() {
  for (ChallengePending &entry : g_challenge.pending) Dictionary_Release(&entry.request);
  g_challenge.pending.clear();
}

// Delivers answer to every pending request it matches, oldest first. The
// requests are taken off the list before any is answered: an observer may
// queue or answer others meanwhile.
static void Challenge_AnswerPending(Dictionary *answer) {
  ChallengeMatcher matcher = Challenge_GetMatcher(answer);
  std::vector<ChallengePending> matched;
  for (auto it = g_challenge.pending.begin(); it != g_challenge.pending.end();) {
    if (matcher(answer, it->request)) {
      // The reference moves to the vector along with the pointer, so the request must not be
      // released at the erase.
      matched.push_back(*it);
      it = g_challenge.pending.erase(it);
    } else {
      ++it;
    }
  }
  for (ChallengePending &entry : matched) {
    NotificationCenter_Fire(kType, "Response", entry.requester, answer);
    Dictionary_Release(&entry.request);
  }
}

// The pair the platform stored for a web login of this host and realm, when
// it differs from the one the request just tried: answers like a cached one.
static bool Challenge_AnswerFromStore(ChallengePending *entry) {
  const char *filter = nullptr;
  Dictionary_GetString(entry->request, "filter", &filter);
  if (filter == nullptr || (!String_EqualsIgnoreCase(filter, kChallengeFilterServer) &&
                            !String_EqualsIgnoreCase(filter, kChallengeFilterProxy)))
    return false;
  int64_t type = 0;
  Dictionary_GetInt64(entry->request, "type", &type);
  std::string host = Challenge_Text(entry->request, "host");
  std::string realm = Challenge_Text(entry->request, "realm");
  char user[256] = {};
  std::vector<char> secret(PLATFORM_CREDENTIAL_MAX_SECRET);
  if (!Platform_GetStoredCredential(static_cast<uint32_t>(type), host.c_str(), realm.c_str(), user,
                                    sizeof(user), secret.data(),
                                    static_cast<int32_t>(secret.size())))
    return false;
  // The request carries the pair it tried last. A request with u/p1 is answered from a stored
  // u/p2, but a stored u/p1 has already failed, so false is returned and the caller goes on to the
  // prompt.
  bool same = Challenge_Text(entry->request, "username") == user &&
              Challenge_Text(entry->request, "password") == secret.data();
  bool replayed = false;
  if (!same) {
    Dictionary *answer = Dictionary_Create();
    Dictionary_SetString(answer, "filter", filter);
    Dictionary_SetString(answer, "host", host.c_str());
    Dictionary_SetString(answer, "realm", realm.c_str());
    Dictionary_SetInt64(answer, "type", type);
    Dictionary_SetString(answer, "username", user);
    Dictionary_SetString(answer, "password", secret.data());
    KVT_LOG(3, 0, "Challenge answered from the stored credential of %s", host.c_str());
    // Takes the matching requests off the pending list and releases them, this entry's among them,
    // so neither entry nor filter may be used after this call.
    Challenge_AnswerPending(answer);
    Dictionary_Release(&answer);
    replayed = true;
  }
  // Overwrites the buffer whether or not the pair was used, before the vector gives its memory
  // back.
  std::fill(secret.begin(), secret.end(), '\0');
  return replayed;
}

static void Challenge_PromptNext() {
  // Each round either answers from the store and then looks at the front again, or requests one
  // prompt, which ends the loop. The prompted request stays on the list until an answer matches
  // it. The reference to the front must not be used after a replay, because the entry may be gone.
  while (!g_challenge.prompt_shown && !g_challenge.pending.empty()) {
    ChallengePending &oldest = g_challenge.pending.front();
    if (Challenge_AnswerFromStore(&oldest)) continue;
    g_challenge.prompt_shown = true;
    ChallengeAnswer *answer =
        Challenge_FindAnswer(oldest.request, Challenge_GetMatcher(oldest.request));
    // Tells the prompt how many replies this login has had: 0 at the first prompt, 1 when one
    // reply was given and the request came back.
    Dictionary_SetInt64(oldest.request, "attempt", answer != nullptr ? answer->use_count : 0);
    // Page scripts see the prompt: the password that failed stays here.
    Dictionary *prompt = Challenge_Copy(oldest.request);
    Dictionary_Remove(prompt, "password");
    NotificationCenter_FireAfterDelay(kType, "PromptRequest", oldest.requester, 0, prompt);
    Dictionary_Release(&prompt);
  }
}

// ---- Observers ---------------------------------------------------------------------

bool Challenge_OnRequest(void *, const char *, const char *, const char *sender,
                         Dictionary *info) {
  if (info == nullptr) KVT_ABORT("Dictionary missing filter key");
  ChallengeLock lock;
  ChallengeMatcher matcher = Challenge_GetMatcher(info);
  // Queued before the lookup, because Challenge_AnswerPending delivers to requests on the list,
  // and this one must be among them.
  Challenge_QueueRequest(info, sender);
  ChallengeAnswer *answer = Challenge_FindAnswer(info, matcher);
  if (answer != nullptr) {
    bool invalid = false;
    Dictionary_GetBoolean(answer->answer, "invalid", &invalid);
    bool differs = Challenge_Text(answer->answer, "username") != Challenge_Text(info, "username") ||
                   Challenge_Text(answer->answer, "password") != Challenge_Text(info, "password");
    // A request with the same name and password as the remembered answer has already tried them,
    // so a replay would repeat the failure; it waits for a prompt instead. A request without
    // credentials differs from an answer u/p and is answered at once.
    if (!invalid && differs) Challenge_AnswerPending(answer->answer);
  }
  Challenge_PromptNext();
  return true;
}

bool Challenge_OnPromptResponse(void *, const char *, const char *, const char *,
                                Dictionary *info) {
  if (g_challenge.worker) KVT_ABORT("Assertion failed (%s) Response called in worker environment",
                                    "!g_challenge.worker");
  if (info == nullptr) KVT_ABORT("Dictionary missing filter key");
  ChallengeLock lock;
  g_challenge.prompt_shown = false;
  ChallengeMatcher matcher = Challenge_GetMatcher(info);
  ChallengeAnswer *answer = Challenge_FindAnswer(info, matcher);
  if (answer != nullptr) {
    // Updating in place keeps use_count, so "attempt" goes on counting across replies. Dropping
    // "invalid" lets Challenge_OnRequest replay the answer again.
    Dictionary_Sync(answer->answer, info, nullptr, nullptr);
    Dictionary_Remove(answer->answer, "invalid");
  } else {
    answer = Challenge_AddAnswer(info);
  }
  Dictionary_Remove(answer->answer, "isRemote");
  answer->use_count++;
  // Held while delivering: an observer may add or remove answers.
  Dictionary *delivered = Dictionary_AddRef(answer->answer);
  Challenge_AnswerPending(delivered);
  bool cancel = false;
  Dictionary_GetBoolean(info, "cancel", &cancel);
  if (cancel) {
    // Looked up again, because an observer may have removed the answer during delivery and the old
    // pointer could dangle. Comparing with delivered makes sure that no other answer is dropped in
    // its place. A cancel thus reaches the requests that were waiting but is not replayed to later
    // ones.
    ChallengeAnswer *still = Challenge_FindAnswer(info, matcher);
    if (still != nullptr && still->answer == delivered) Challenge_RemoveAnswer(still);
  }
  Dictionary_Release(&delivered);
  // The reply ended the previous prompt, so requests that it did not match get their turn here.
  Challenge_PromptNext();
  return true;
}

// ---- Module -----------------------------------------------------------------------

bool Challenge_Init(bool worker) {
  KVT_ASSERT(!g_challenge.initialized, "Challenge already initialized");
  g_challenge.section = CriticalSection_Create(__FILE__, __LINE__);
  g_challenge.worker = worker;
  g_challenge.prompt_shown = false;
  g_challenge.initialized = true;
  if (!worker) {
    NotificationCenter_AddObserver(kType, "Request", nullptr, Challenge_OnRequest);
    NotificationCenter_AddObserver(kType, "PromptResponse", nullptr, Challenge_OnPromptResponse);
  }
  return true;
}

bool Challenge_Uninit() {
  KVT_ASSERT(g_challenge.initialized, "Challenge not initialized");
  // The observers go first, since they use the lists and the section that are torn down below.
  if (!g_challenge.worker) {
    NotificationCenter_RemoveObserver(kType, "Request", nullptr, Challenge_OnRequest);
    NotificationCenter_RemoveObserver(kType, "PromptResponse", nullptr,
                                      Challenge_OnPromptResponse);
  }
  Challenge_ClearPending();
  for (ChallengeAnswer &answer : g_challenge.answers) Dictionary_Release(&answer.answer);
  g_challenge.answers.clear();
  CriticalSection_Delete(&g_challenge.section);
  g_challenge.initialized = false;
  g_challenge.worker = false;
  g_challenge.prompt_shown = false;
  return true;
}

// Posts the request without delay and takes no lock. The result says that it was posted, not that
// there is an answer; that comes later as a "Response" notification for requester.
bool Challenge_Request(Dictionary *request, const char *requester) {
  KVT_CHECK_POINTER(request);
  NotificationCenter_FireAfterDelay(kType, "Request", requester, 0, request);
  return true;
}

// Keeps the answer but stops Challenge_OnRequest from replaying it until a new prompt response
// removes the mark. False means that no answer matches or that the broker is not initialised.
bool Challenge_MarkInvalid(Dictionary *request) {
  KVT_CHECK_POINTER(request);
  if (!g_challenge.initialized) return false;
  ChallengeLock lock;
  g_challenge.prompt_shown = false;
  ChallengeAnswer *answer = Challenge_FindAnswer(request, Challenge_GetMatcher(request));
  if (answer == nullptr) return false;
  Dictionary_SetBoolean(answer->answer, "invalid", true);
  return true;
}

// Copies the newest answer for filter into out; here the filter must match in case too. On false,
// out is left unchanged. Calling this in a worker is a programming error and asserts.
bool Challenge_GetLastAnswer(const char *filter, Dictionary *out) {
  KVT_CHECK_POINTER(filter);
  KVT_CHECK_POINTER(out);
  KVT_ASSERT(!g_challenge.worker, "Unable to find last response in worker process");
  if (!g_challenge.initialized) return false;
  ChallengeLock lock;
  g_challenge.prompt_shown = false;
  ChallengeAnswer *answer = Challenge_FindAnswerByFilter(filter);
  if (answer == nullptr) return false;
  Dictionary_Merge(out, answer->answer, 0);
  return true;
}

int32_t Challenge_GetPendingCount() {
  // The section exists just between Challenge_Init and Challenge_Uninit, so outside them the count
  // is 0 and the lock is not tried.
  if (!g_challenge.initialized) return 0;
  ChallengeLock lock;
  return static_cast<int32_t>(g_challenge.pending.size());
}

int32_t Challenge_GetAnswerCount() {
  if (!g_challenge.initialized) return 0;
  ChallengeLock lock;
  return static_cast<int32_t>(g_challenge.answers.size());
}

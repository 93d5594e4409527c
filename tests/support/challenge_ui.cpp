#include "tests/support/challenge_ui.h"

#include "core/challenge.h"
#include "core/notification.h"

namespace {

bool OnPrompt(void *user, const char *, const char *, const char *sender, Dictionary *info) {
  ChallengePrompt prompt;
  prompt.sender = sender != nullptr ? sender : "";
  for (const char *key : {"filter", "host", "realm", "username", "password"}) {
    const char *text = nullptr;
    if (Dictionary_GetString(info, key, &text) && text != nullptr) prompt.texts[key] = text;
  }
  for (const char *key : {"type", "attempt"}) {
    int64_t value = 0;
    if (Dictionary_GetInt64(info, key, &value)) prompt.numbers[key] = value;
  }
  prompt.has_password = Dictionary_HasKey(info, "password");
  static_cast<ChallengeUi *>(user)->prompts.push_back(prompt);
  return true;
}

void Respond(const ChallengePrompt &prompt, const char *username, const char *password,
             bool cancel) {
  Dictionary *response = Dictionary_Create();
  for (const char *key : {"filter", "host", "realm"}) {
    auto it = prompt.texts.find(key);
    if (it != prompt.texts.end()) Dictionary_SetString(response, key, it->second.c_str());
  }
  auto type = prompt.numbers.find("type");
  if (type != prompt.numbers.end()) Dictionary_SetInt64(response, "type", type->second);
  if (username != nullptr) Dictionary_SetString(response, "username", username);
  if (password != nullptr) Dictionary_SetString(response, "password", password);
  Dictionary_SetBoolean(response, "cancel", cancel);
  NotificationCenter_Fire("Challenge", "PromptResponse", nullptr, response);
  Dictionary_Release(&response);
}

} // namespace

ChallengeUi::ChallengeUi() {
  Challenge_Init(false);
  NotificationCenter_AddObserver("Challenge", "PromptRequest", this, OnPrompt);
}

ChallengeUi::~ChallengeUi() {
  NotificationCenter_RemoveObserver("Challenge", "PromptRequest", this, OnPrompt);
  Challenge_Uninit();
}

void ChallengeUi::Answer(size_t index, const char *username, const char *password) {
  Respond(prompts.at(index), username, password, false);
}

void ChallengeUi::Cancel(size_t index) { Respond(prompts.at(index), nullptr, nullptr, true); }

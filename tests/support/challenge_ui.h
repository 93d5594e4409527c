// A stand-in for the user interface of credential prompts: runs the
// challenge broker, records every ("Challenge", "PromptRequest") and lets a
// test answer them with ("Challenge", "PromptResponse").
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct ChallengePrompt {
  std::string sender;
  std::map<std::string, std::string> texts; // filter, host, realm, username, password
  std::map<std::string, int64_t> numbers;   // type, attempt
  bool has_password = false;
};

class ChallengeUi {
public:
  // After the notification center is up.
  ChallengeUi();
  ~ChallengeUi();
  ChallengeUi(const ChallengeUi &) = delete;
  ChallengeUi &operator=(const ChallengeUi &) = delete;

  // Answers the prompt at index with credentials, or cancels it.
  void Answer(size_t index, const char *username, const char *password);
  void Cancel(size_t index);

  std::vector<ChallengePrompt> prompts;
};

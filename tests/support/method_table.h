// Tables of script-class method calls for tests: each row names the method
// hash a page's call must reach, the method name whose CRC-32 it is, the
// call's parameters, the answer that only the intended operation gives, and
// optionally a check of the operation's effect. Calls go through the same
// invoke a page's call takes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct MethodCase {
  uint32_t hash;
  std::string method;
  std::string params;          // JSON members after "method"; may be empty
  std::string answer;          // the answer's JSON, or "~" and a regular expression
  std::function<void()> then = nullptr; // checks the operation's effect; may be empty
};

// The invoke of one instance: the answer's JSON, "(failed)" when the call failed.
using MethodInvoke = std::function<std::string(const std::string &json)>;

// Runs the rows in order, each as {"method": <name>, <params>}, and checks
// that the name's standard CRC-32 is the row's hash and that the answer
// matches.
void MethodTable_Run(const MethodInvoke &invoke, const std::vector<MethodCase> &cases);

// Polls done() every few milliseconds for up to a minute.
bool MethodTable_WaitFor(const std::function<bool()> &done);

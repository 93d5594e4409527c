/*
 * Runs table rows against an invoke function and offers a polling wait for effects that arrive
 * later.
 */
#include "tests/support/method_table.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <regex>

namespace {

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", value);
  return text;
}

} // namespace

void MethodTable_Run(const MethodInvoke &invoke, const std::vector<MethodCase> &cases) {
  for (const MethodCase &c : cases) {
    SCOPED_TRACE(Hex(c.hash) + " " + c.method);
    // zlib's CRC-32, not the one the registry uses: the name is checked
    // against the hash on its own.
    uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef *>(c.method.data()), static_cast<uInt>(c.method.size())));
    EXPECT_EQ(Hex(crc), Hex(c.hash)) << "the method name does not give the hash";
    // With method Get and params "a":1 this gives {"method":"Get","a":1}; without params the comma
    // is left out too.
    std::string json = "{\"method\":\"" + c.method + "\"" + (c.params.empty() ? "" : ",") + c.params + "}";
    std::string answer = invoke(json);
    // The expression after the tilde must match the whole answer, not a part of it.
    if (!c.answer.empty() && c.answer[0] == '~')
      EXPECT_TRUE(std::regex_match(answer, std::regex(c.answer.substr(1))))
          << json << "\n  answered " << answer << "\n  expected " << c.answer.substr(1);
    else
      EXPECT_EQ(answer, c.answer) << json;
    if (c.then) c.then();
  }
}

bool MethodTable_WaitFor(const std::function<bool()> &done) {
  // 12000 sleeps of 5 ms make the minute. done() runs once more for the result, so it must bear
  // repeated calls.
  for (int i = 0; i < 12000 && !done(); i++) usleep(5000);
  return done();
}

#include "tests/support/python_tool.h"

#include <csignal>
#include <utility>

#include "tests/support/filter_process.h"

bool Python_Run(const std::string &script, const std::vector<std::string> &arguments,
                const std::string &input, std::string *output) {
  // A script that exits early must not kill the test with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args = {"/usr/bin/python3", "-c", script};
  args.insert(args.end(), arguments.begin(), arguments.end());
  FilterResult result = RunFilter(args, input);
  if (output != nullptr) *output = std::move(result.output);
  return result.started && result.exit_code == 0;
}

bool Python_HasCryptography() {
  std::string out;
  return Python_Run("import cryptography; print('ok')", {}, "", &out) && out == "ok\n";
}

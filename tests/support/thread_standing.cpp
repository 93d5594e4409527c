#include "tests/support/thread_standing.h"

#include <cstring>
#include <fstream>
#include <string>

ThreadStanding ReadThreadStanding(uint32_t tid) {
  ThreadStanding standing;
  std::string task = "/proc/self/task/" + std::to_string(tid);
  std::ifstream stat(task + "/stat");
  std::string line;
  std::getline(stat, line);
  size_t close = line.rfind(')'); // the name may hold blanks
  if (close != std::string::npos && close + 2 < line.size()) standing.state = line[close + 2];
  std::ifstream status(task + "/status");
  long total = 0;
  int found = 0;
  while (std::getline(status, line)) {
    for (const char *name : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"})
      if (line.rfind(name, 0) == 0) {
        total += std::stol(line.substr(std::strlen(name)));
        found++;
      }
  }
  if (found == 2) standing.switches = total;
  return standing;
}

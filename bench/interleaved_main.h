// Start-up shared by the benchmarks that run our code and a peer side by
// side: repetitions interleaved at random, so that a change in the machine's
// load falls on both sides alike, and only the aggregates reported. The
// command line may still override each of these.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/prctl.h>

#include <string>
#include <vector>

// False when the command line holds arguments the library does not know.
inline bool InterleavedMain_Initialize(int argc, char **argv, int repetitions) {
  std::vector<char *> args(argv, argv + argc);
  std::string count_flag = "--benchmark_repetitions=" + std::to_string(repetitions);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {count_flag.data(), interleave.data(), aggregates.data()});
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return false;
  // Short sleeps of the event loops stay short.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  return true;
}

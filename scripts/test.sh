#!/usr/bin/env bash
# The whole suite in two builds: the test build (AddressSanitizer +
# UndefinedBehaviorSanitizer), then the optimised build (RelWithDebInfo, no
# benchmarks, no sanitizers), where the optimiser and the allocator show faults
# the first hides. Stops at the first build or suite that fails, so ctest's
# closing lines are those of the failing suite.
#
#   scripts/test.sh              build both, run each suite once
#   scripts/test.sh --stress N   build both, then run each suite N times at
#                                twice the cores beside a CPU hog, and once
#                                more pinned to two cores (beside the loaded
#                                rounds, on six cores or more); lists every test
#                                that failed in any round (exit 1 if any did)
set -euo pipefail
cd "$(dirname "$0")/.."

stress=0
if [ "${1:-}" = "--stress" ]; then
  stress="${2:?--stress needs a round count}"
  case "$stress" in ''|*[!0-9]*) echo "test.sh: --stress takes a number" >&2; exit 2;; esac
fi

bash scripts/setup.sh

# Many tests wait on child processes, servers and files, so more run at once
# than there are cores.
jobs=$(($(nproc) + 2))

# The test build links its programs against one shared library of the system,
# so that a hundred and more sanitized programs do not each carry a copy.
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKVT_SANITIZE=ON -DKVT_BENCH=OFF -DKVT_SHARED=ON
# Line tables only: the code is the same as with full debug information, and
# compiling is much cheaper.
cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVT_BENCH=OFF \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
cmake --build build/test

# The optimised build compiles at low priority while the first suite runs,
# on the processor time its waiting tests leave. Its own process group, so
# that a failure here stops the whole build.
rel_log=build/rel-build.log
setsid nice -n 19 cmake --build build/rel >"$rel_log" 2>&1 &
rel_build=$!
trap 'kill -- "-$rel_build" 2>/dev/null || true' EXIT
if [ "$stress" -eq 0 ]; then
  ctest --test-dir build/test --output-on-failure -j "$jobs"
fi
if ! wait "$rel_build"; then
  cat "$rel_log"
  exit 1
fi
trap - EXIT
tail -n 1 "$rel_log"
if [ "$stress" -eq 0 ]; then
  ctest --test-dir build/rel --output-on-failure -j "$jobs"
  exit 0
fi

# ---- Stress: flaky tests show up here before they land ----------------------

failed_list=build/stress-failed.txt
: >"$failed_list"
hog_pids=()
# One busy loop per core of the round, on those cores.
start_hog() {
  local count="$1" i
  shift
  for i in $(seq "$count"); do
    "$@" sh -c 'while :; do :; done' &
    hog_pids+=($!)
  done
}
stop_hog() {
  if [ ${#hog_pids[@]} -gt 0 ]; then kill "${hog_pids[@]}" 2>/dev/null || true; fi
  hog_pids=()
}
trap stop_hog EXIT

# One round: the suite of one build; every failure is recorded with the
# round's name, and the round's log is kept beside the build.
stress_round() {
  local build="$1" name="$2"
  shift 2
  local log="build/stress-$build-$name.log"
  echo "stress: $build $name"
  if "$@" ctest --test-dir "build/$build" --output-on-failure >"$log" 2>&1; then
    tail -n 3 "$log"
    return
  fi
  tail -n 3 "$log"
  local failed="build/$build/Testing/Temporary/LastTestsFailed.log"
  if [ -s "$failed" ]; then
    sed "s/^[0-9]*:/$build $name: /" "$failed" >>"$failed_list"
  else
    echo "$build $name: ctest failed without a test list (see $log)" >>"$failed_list"
  fi
}

# The loaded rounds of both builds: twice as many tests at once as cores,
# beside a busy loop on each core; $1 lists the cores ("" for all).
loaded_rounds() {
  local cpus="$1" count="$2" build round pin=()
  if [ -n "$cpus" ]; then pin=(taskset -c "$cpus"); fi
  for build in test rel; do
    for round in $(seq "$stress"); do
      start_hog "$count" "${pin[@]}"
      stress_round "$build" "loaded-$round" "${pin[@]}" env CTEST_PARALLEL_LEVEL=$((2 * count))
      stop_hog
    done
  done
}
# Two cores, as CI may have: the same two for the suite and all it starts.
two_core_rounds() {
  local build
  for build in test rel; do
    stress_round "$build" "two-cores" taskset -c 0,1 env CTEST_PARALLEL_LEVEL=4
  done
}

cores=$(nproc)
if [ "$cores" -ge 6 ]; then
  # The two-core rounds hold cores 0 and 1 while the loaded rounds run on
  # the others, which nearly halves the time on eight cores.
  two_core_rounds &
  two_core=$!
  loaded_rounds "2-$((cores - 1))" $((cores - 2))
  wait "$two_core"
else
  loaded_rounds "" "$cores"
  two_core_rounds
fi

if [ -s "$failed_list" ]; then
  echo "stress: tests that failed in some round:"
  sort "$failed_list" | uniq -c
  exit 1
fi
echo "stress: no test failed in $stress loaded rounds and one two-core round of each build"

#!/usr/bin/env bash
# The whole suite in two builds: the test build (AddressSanitizer +
# UndefinedBehaviorSanitizer), then the optimised build (RelWithDebInfo, no
# benchmarks, no sanitizers), where the optimiser and the allocator show faults
# the first hides. Stops at the first build or suite that fails, so ctest's
# closing lines are those of the failing suite.
set -euo pipefail
cd "$(dirname "$0")/.."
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
ctest --test-dir build/test --output-on-failure -j "$jobs"
if ! wait "$rel_build"; then
  cat "$rel_log"
  exit 1
fi
trap - EXIT
tail -n 1 "$rel_log"
ctest --test-dir build/rel --output-on-failure -j "$jobs"

#!/usr/bin/env bash
# Test build (AddressSanitizer + UndefinedBehaviorSanitizer) and the whole suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKVT_SANITIZE=ON -DKVT_BENCH=OFF
cmake --build build/test
ctest --test-dir build/test --output-on-failure -j "$(nproc)"

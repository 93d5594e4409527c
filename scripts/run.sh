#!/usr/bin/env bash
# Release build, then the program itself; arguments go to kvthost.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKVT_TESTS=OFF
cmake --build build/release
exec ./build/release/kvthost "$@"

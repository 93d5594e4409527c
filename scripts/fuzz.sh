#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build/fuzz) and runs each for the
# given seconds (default 60) over its corpus under fuzz/corpus/<target>/.
# New inputs the fuzzer finds go to build/fuzz/corpus/<target>/ (the saved
# corpus stays small); crashes, leaks and round-trip faults are written to
# build/fuzz/findings/<target>/ and listed at the end.
#   scripts/fuzz.sh [seconds] [target...]
#   KVT_FUZZ_JOBS  targets run at once (default 4)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
jobs="${KVT_FUZZ_JOBS:-4}"
bash scripts/setup.sh
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKVT_FUZZ=ON -DKVT_TESTS=OFF -DKVT_BENCH=OFF >/dev/null
cmake --build build/fuzz --target fuzz_all -- -j "$jobs"

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for source in fuzz/*_fuzz.cpp; do
    name=$(basename "$source" _fuzz.cpp)
    targets+=("$name")
  done
fi

run_one() {
  local name=$1 seconds=$2
  local work=build/fuzz/corpus/$name findings=build/fuzz/findings/$name
  rm -rf "$findings"
  mkdir -p "$work" "$findings" "fuzz/corpus/$name"
  local dict=()
  [ -f "fuzz/dict/$name.dict" ] && dict=(-dict="fuzz/dict/$name.dict")
  # -fork keeps the run going past a finding, so that one fault does not
  # hide the others.
  build/fuzz/${name}_fuzz "$work" "fuzz/corpus/$name" "${dict[@]}" -max_total_time="$seconds" \
    -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 -timeout=10 -rss_limit_mb=2048 \
    -max_len=65536 -artifact_prefix="$findings/" >"build/fuzz/$name.log" 2>&1 || true
}
export -f run_one

printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c "run_one {} $seconds"

status=0
for name in "${targets[@]}"; do
  found=$(find "build/fuzz/findings/$name" -type f 2>/dev/null | wc -l)
  if [ "$found" -gt 0 ]; then
    echo "FAULT  $name: $found input(s) in build/fuzz/findings/$name (log build/fuzz/$name.log)"
    status=1
  else
    echo "clean  $name"
  fi
done
exit $status

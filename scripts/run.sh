#!/usr/bin/env bash
# Release build, then the sample installer: build/release/sample/sample-setup
# (kvthost carrying the sample skin and a data store) installs the sample
# content set, which a local web server on 127.0.0.1 serves from the build
# folder, into the user's data folder and adds a menu entry; run again, it
# checks the installed files and repairs them. It runs unattended (pressing
# its own default buttons) unless KVT_SAMPLE_INTERACTIVE=1 is set. Arguments
# go to sample-setup (for example --debug, or --uninstall to remove the
# sample). Without a display it runs on a private virtual one (xvfb-run).
# Prints the result and exits with sample-setup's exit code (0 done, 1
# failed, 130 cancelled).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKVT_TESTS=OFF
cmake --build build/release
cmake --build build/release --target sample-setup

sample="$PWD/build/release/sample"
work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Port 0: the system picks a free one, which the server names on its first line.
/usr/bin/python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$sample/repo/www" \
  >"$work/server.log" 2>&1 &
server_pid=$!
port=""
for _ in $(seq 1 100); do
  port="$(sed -n 's/^Serving HTTP on 127\.0\.0\.1 port \([0-9]*\).*/\1/p' "$work/server.log")"
  [ -n "$port" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "run.sh: the content server did not start:" >&2
  cat "$work/server.log" >&2
  exit 1
fi

export KVT_SAMPLE_REPO_URL="http://127.0.0.1:$port/"
export KVT_SAMPLE_REPO_DIGEST="$(cat "$sample/repo/metafile.sha256")"
run=("$sample/sample-setup" "$@")
if [ "${KVT_SAMPLE_INTERACTIVE:-0}" != 1 ]; then run+=(--unattended); fi
if [ -z "${DISPLAY:-}" ]; then
  run=(env GDK_BACKEND=x11 NO_AT_BRIDGE=1 WEBKIT_DISABLE_DMABUF_RENDERER=1
       LIBGL_ALWAYS_SOFTWARE=1 xvfb-run -a "${run[@]}")
fi
data="${XDG_DATA_HOME:-$HOME/.local/share}"
# The page writes this file at the end; an old one would tell of another run.
rm -f "$data/KvtSample-evidence.txt"
code=0
"${run[@]}" || code=$?

echo "sample-setup exit code: $code"
if [ -f "$data/KvtSample-evidence.txt" ]; then
  echo "Content folder $data/KvtSample; the page's evidence ($data/KvtSample-evidence.txt):"
  cat "$data/KvtSample-evidence.txt"
elif [ "$code" = 0 ] && [ ! -e "$data/KvtSample" ]; then
  echo "The sample is not installed (removed, or never installed)."
fi
exit "$code"

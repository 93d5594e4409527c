#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: when everything is present it only asks dpkg and returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libmimalloc-dev libcurl4-openssl-dev zlib1g-dev libzip-dev libssl-dev libpcre2-dev
  libsqlite3-dev
  nlohmann-json3-dev rapidjson-dev libsimdjson-dev libyaml-dev libfyaml-dev
  python3 python3-yaml jq zip unzip p7zip-full openssl coreutils xdelta3 libxml2-utils
  mingw-w64 osslsigncode binutils-multiarch llvm clang lld libarchive-tools
  libsecret-1-dev gnome-keyring dbus desktop-file-utils procps
  nginx-light curl time gdb zsync
  python3-cryptography python3-cryptography-vectors python3-jwt python3-jwcrypto kmod
  libmbedtls-dev libjose-dev
  libmicrohttpd-dev wrk
  squid tinyproxy apache2-utils python3-jsonschema libjavascriptcoregtk-4.1-dev
  libgtk-3-dev libayatana-appindicator3-dev libnotify-dev libwebkit2gtk-4.1-dev
  libxcb1-dev libegl-dev libegl1 libegl-mesa0 libgl1-mesa-dri mesa-utils
  xvfb xauth xdotool imagemagick x11-utils openbox xcompmgr xsettingsd libx11-dev
  libxfixes-dev adwaita-icon-theme
  python3-dbusmock python3-pil pngcheck
  chromium-headless-shell
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

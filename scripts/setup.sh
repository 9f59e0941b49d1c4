#!/usr/bin/env bash
# Installs what the build and the tests need, when it is missing. Safe to run again.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libturbojpeg0-dev zlib1g-dev libpng-dev
  libcli11-dev nlohmann-json3-dev libcpp-httplib-dev
  libyuv-dev ffmpeg libavformat-dev libavcodec-dev libavutil-dev
  g++-mingw-w64-x86-64 mingw-w64-x86-64-dev
  clang libclang-rt-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi

# The live view's browser tests: Debian's Chromium, and their CDP client from the npm registry as
# tests/browser/package-lock.json pins it (installed again when the lock file is newer).
browser_missing=()
if ! command -v chromium >/dev/null; then browser_missing+=(chromium); fi
if ! command -v node >/dev/null; then browser_missing+=(nodejs); fi
if ! command -v npm >/dev/null; then browser_missing+=(npm); fi
if ((${#browser_missing[@]})); then
  echo "installing: ${browser_missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${browser_missing[@]}"
fi
browser_dir="$(dirname "$0")/../tests/browser"
if [ ! -f "$browser_dir/node_modules/.package-lock.json" ] ||
   [ "$browser_dir/package-lock.json" -nt "$browser_dir/node_modules/.package-lock.json" ]; then
  (cd "$browser_dir" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund)
fi

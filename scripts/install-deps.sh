#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running need.
set -euo pipefail
# Unversioned names only: each names its release's default version (LLVM 14
# on Debian 12, 19 on Debian 13), so one list serves every supported release.
# libclang-rt-dev carries the sanitizer and libFuzzer runtimes of that clang.
packages=(
  cmake ninja-build pkg-config g++ clang clang-format clang-tidy libclang-rt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcpp-httplib-dev
  libmodbus-dev mbpoll
  tshark
  nlohmann-json3-dev chromium
  procps
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js and npm from Debian only where the machine has none: a newer Node
# installed otherwise brings its own npm, which Debian's npm must not replace
# (scripts/setup-node-peers.sh brings a Node new enough for the test peers
# where the system's is older).
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

#!/usr/bin/env bash
# Installs every package the build, the tests, the benchmarks and the demo site need.
# Quiet when everything is already present.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config clang libclang-rt-14-dev clang-format
  qt6-base-dev libqt6opengl6-dev qt6-base-dev-tools
  libssl-dev openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  libpoco-dev
  libplist-dev libxml2-dev libicu-dev zlib1g-dev
  libmpv-dev ffmpeg qt6-svg-dev
  qtkeychain-qt6-dev
  xvfb xauth python3 libxcb1-dev
  fonts-nanum  # a font with Hangul: the program's texts are Korean
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

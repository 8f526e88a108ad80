#!/usr/bin/env bash
# Installs the Debian packages that building and testing ArcMend need.
# Runs apt-get as root, or through sudo for another user.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
  libisal-dev libbz2-dev liblzma-dev libzstd-dev zlib1g-dev libtbb-dev nlohmann-json3-dev
  qt6-base-dev xvfb xauth xdotool x11-utils openbox
  clang libclang-rt-14-dev valgrind
  python3 zip unzip p7zip-full libarchive-tools
  dpkg-dev file man-db
  python3-dev python3-pybind11 pybind11-dev python3-pytest
  jq parallel python3-distributed
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

#!/usr/bin/env bash
# Installs the Debian 12 packages the project builds and tests with, when
# they are missing. Safe to run again: it installs nothing that is present.
set -euo pipefail

packages=(
  cmake ninja-build g++ make pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev
  g++-mipsel-linux-gnu binutils-mipsel-linux-gnu python3 qemu-user
  sigrok-cli gdb
  clang libclang-rt-14-dev
  libunicorn-dev nlohmann-json3-dev gdb-multiarch
  libcivetweb-dev node-xterm chromium chromium-driver python3-selenium
  openmpi-bin libopenmpi-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: everything is installed"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

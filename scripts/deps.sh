#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, when any is
# missing, and unpacks Unicorn 2.1 for tvdos where the system's is older
# (scripts/unicorn.sh).
set -euo pipefail
# g++-multilib and dosbox: TVPLAY.COM's 16-bit build and its tests in DOSBox.
# clang and its libFuzzer runtime: the fuzz harnesses.
# libunicorn-dev and pkg-config: tvdos's x86 core.
packages=(cmake g++ make libgtest-dev libsdl2-dev mandoc groff-base g++-multilib dosbox clang libclang-rt-14-dev libunicorn-dev pkg-config)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
fi
"$(dirname "$0")/unicorn.sh"

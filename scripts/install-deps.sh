#!/usr/bin/env bash
# Installs every Debian package that building and testing need. Safe to run again.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  exec sudo -E bash "$0" "$@"
fi

export DEBIAN_FRONTEND=noninteractive

packages=(
  build-essential cmake ninja-build pkg-config
  qtbase5-dev qttools5-dev qttools5-dev-tools
  libpcsclite-dev pcscd vsmartcard-vpcd
  libssl-dev libmd-dev libutfcpp-dev
  gcc-multilib g++-multilib
  libssl-dev:i386 libmd-dev:i386 libutfcpp-dev:i386 libpcsclite-dev:i386
  libgtest-dev libgmock-dev libgtest-dev:i386 libgmock-dev:i386
  # The i386 package's dependencies name libstdc++6:i386, not the biarch
  # lib32stdc++6 that g++-multilib links with.
  libstdc++6:i386
  libbenchmark-dev
  xvfb xauth x11-apps x11-utils iproute2 imagemagick util-linux locales
  dpkg-dev file lintian desktop-file-utils
  qemu-user
  clang libclang-rt-14-dev
)

missing=()
if dpkg --print-foreign-architectures | grep -qx i386; then
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
else
  dpkg --add-architecture i386
  missing=("${packages[@]}")
fi

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
apt-get update -q
apt-get install -y -q --no-install-recommends "${packages[@]}"

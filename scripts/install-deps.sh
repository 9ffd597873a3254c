#!/usr/bin/env bash
# Installs the Debian packages one of the project's commands needs. Safe to
# run again.
# Usage: scripts/install-deps.sh [run|package|all]
#   run      building and starting the program with the simulated token of
#            the README (scripts/run.sh)
#   package  building the shipped objects of the native and the 32-bit tree
#            and making their packages (scripts/make-packages.sh)
#   all      building and testing every flavour (scripts/test-all.sh; the
#            default)
set -euo pipefail

set_name=${1:-all}

if [ "$(id -u)" -ne 0 ]; then
  exec sudo -E bash "$0" "$@"
fi

export DEBIAN_FRONTEND=noninteractive

run=(
  build-essential cmake ninja-build pkg-config
  qtbase5-dev qttools5-dev qttools5-dev-tools
  libpcsclite-dev libssl-dev
  # Configuring the tree looks for the plug-in's and the tests' libraries
  # too, though run.sh builds neither.
  libmd-dev libutfcpp-dev libgtest-dev libgmock-dev
  # The README's recipe: a private pcscd with a vpcd reader in a namespace.
  pcscd vsmartcard-vpcd iproute2 util-linux
)
package=(
  "${run[@]}"
  gcc-multilib g++-multilib
  libssl-dev:i386 libmd-dev:i386 libutfcpp-dev:i386 libpcsclite-dev:i386
  libgtest-dev:i386 libgmock-dev:i386
  # The i386 package's dependencies name libstdc++6:i386, not the biarch
  # lib32stdc++6 that g++-multilib links with.
  libstdc++6:i386
  dpkg-dev file
)
all=(
  "${package[@]}"
  libbenchmark-dev
  xvfb xauth x11-apps x11-utils imagemagick locales
  lintian desktop-file-utils appstream
  qemu-user
  clang libclang-rt-14-dev
)

case $set_name in
  run) packages=("${run[@]}") ;;
  package) packages=("${package[@]}") ;;
  all) packages=("${all[@]}") ;;
  *) echo "usage: $0 [run|package|all]" >&2; exit 2 ;;
esac

if [[ " ${packages[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages of the $set_name set present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"

#!/usr/bin/env bash
# Builds what the Debian packages carry in the native and the 32-bit x86
# tree (build/native, build/i386) and makes the packages:
#   build/native/packages/  morvelaproperties, librdrmorvela (amd64) and
#                           librdrmorvela-dev (all)
#   build/i386/packages/    librdrmorvela (i386)
# CMAKE_BUILD_PARALLEL_LEVEL sets the build's parallelism (the processor
# count by default).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
source scripts/common.sh

bash scripts/install-deps.sh package

for f in native i386; do
  echo "=== $f: configure and build"
  configure "$f"
  cmake --build "build/$f" -j "$build_jobs" --target morvela_shipped
  echo "=== $f: packages"
  rm -rf "build/$f/packages"
  cpack --config "build/$f/CPackConfig.cmake"
done

echo
echo "=== packages"
ls -1 build/native/packages/*.deb build/i386/packages/*.deb

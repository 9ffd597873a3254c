#!/usr/bin/env bash
# Builds the management program natively and starts it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/install-deps.sh
mkdir -p build
if ! cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > build/native.configure.log 2>&1; then
  cat build/native.configure.log >&2
  echo "Configuring build/native failed (the output above is in build/native.configure.log)." >&2
  exit 1
fi
cmake --build build/native -j "$(nproc)"
prog=build/native/tool/morvelaproperties
if [ ! -x "$prog" ]; then
  # The build went through without the program: its cache leaves it out.
  echo "$prog was not built: MORVELA_BUILD_TOOL is off in build/native/CMakeCache.txt." >&2
  echo "Turn it on with: cmake -S . -B build/native -DMORVELA_BUILD_TOOL=ON" >&2
  exit 1
fi
exec "$prog" "$@"

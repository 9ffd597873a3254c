#!/usr/bin/env bash
# Builds the management program natively and starts it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/install-deps.sh
cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build/native -j "$(nproc)"
prog=build/native/tool/morvelaproperties
if [ ! -x "$prog" ]; then
  echo "Everything is built; the window of morvelaproperties is not part of this build yet."
  exit 0
fi
exec "$prog" "$@"

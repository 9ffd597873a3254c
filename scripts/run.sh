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
# The program lists tokens only through a running PC/SC service: say so now
# rather than leave an empty window unexplained.
socket=${PCSCLITE_CSOCK_NAME:-/run/pcscd/pcscd.comm}
if [ ! -S "$socket" ]; then
  cat >&2 <<EOF
run.sh: no PC/SC service is running (no pcscd socket $socket), so the
program will list no token. Two ways on:
  - tokens in real readers: start the system's pcscd, then run this again:
        systemctl start pcscd        (without systemd: pcscd)
  - no token at hand: try the program on a simulated token (README.md,
    "Trying the program without a token"):
        MORVELA_ADMIN_CONF=tests/sim/admin.conf \\
        tests/pcsc/netns-run build/native/tests/pcsc/vpcd-simcard \\
            --reader "Zelt Morvela" --kind zul -- build/native/tool/morvelaproperties
Starting the program anyway.
EOF
fi
exec "$prog" "$@"

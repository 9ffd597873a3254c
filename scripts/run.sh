#!/usr/bin/env bash
# Builds the management program natively and starts it; builds with it the
# tools of the README's recipe for trying it on a simulated token, nothing
# else.
#
# For the tests: MORVELA_RUN_BUILD names another build tree than
# build/native; MORVELA_RUN_DRY=1 installs nothing, configures the tree,
# prints what the build would do (ninja -n) and stops there.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
source scripts/common.sh

build=${MORVELA_RUN_BUILD:-build/native}
targets=(morvelaproperties vpcd-simcard)
dry=${MORVELA_RUN_DRY:-}

[ -n "$dry" ] || bash scripts/install-deps.sh run
configure native "$build"
if [ -n "$dry" ]; then
  exec cmake --build "$build" --target "${targets[@]}" -- -n
fi
cmake --build "$build" -j "$build_jobs" --target "${targets[@]}"
prog=$build/tool/morvelaproperties
if [ ! -x "$prog" ]; then
  # The build went through without the program: its cache leaves it out.
  echo "$prog was not built: MORVELA_BUILD_TOOL is off in $build/CMakeCache.txt." >&2
  echo "Turn it on with: cmake -S . -B $build -DMORVELA_BUILD_TOOL=ON" >&2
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
        tests/pcsc/netns-run $build/tests/pcsc/vpcd-simcard \\
            --reader "Zelt Morvela" --kind zul -- $build/tool/morvelaproperties
Starting the program anyway.
EOF
fi
exec "$prog" "$@"

#!/bin/bash
# scripts/run.sh builds the program and the tools of the README's recipe, and
# nothing else: its build step, run dry (ninja -n) on a scratch tree of its
# own, links no other program and no library but static ones.
# Variables (set by CTest): SOURCE WORK.
set -euo pipefail

rm -rf "$WORK"
mkdir -p "$WORK"
MORVELA_RUN_BUILD=$WORK/build MORVELA_RUN_DRY=1 bash "$SOURCE/scripts/run.sh" > "$WORK/plan.log" 2>&1 ||
    { cat "$WORK/plan.log" >&2; echo "run_script_check: run.sh failed" >&2; exit 1; }

linked=$(sed -n 's/^\[[0-9]*\/[0-9]*\] Linking [A-Z]* \(.*\)$/\1/p' "$WORK/plan.log" |
    grep -v '^static library ' | sort | tr '\n' ' ')
want="executable tests/pcsc/vpcd-simcard executable tool/morvelaproperties "
if [ "$linked" != "$want" ]; then
    echo "run_script_check: run.sh would link: $linked" >&2
    echo "instead of: $want" >&2
    exit 1
fi
echo "run_script_check: run.sh builds $want and static libraries only"

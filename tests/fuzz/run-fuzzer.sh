#!/usr/bin/env bash
# One harness's short run in the fuzz flavour: fuzzes for SECONDS from its
# seeds, with the new inputs kept in WORK/<name>/ and any finding written to
# WORK/findings/<name>-*. Any finding fails the run.
# Usage: run-fuzzer.sh HARNESS SEEDS WORK SECONDS [libFuzzer options...]
set -euo pipefail
harness=$1 seeds=$2 work=$3 seconds=$4
shift 4
name=$(basename "$harness")
mkdir -p "$work/$name" "$work/findings"
[ -d "$seeds" ] || seeds=
# A timeout or an allocation above the limit is a finding, like a crash.
exec "$harness" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 \
  -max_len=4096 -print_final_stats=1 -artifact_prefix="$work/findings/$name-" "$@" \
  "$work/$name" ${seeds:+"$seeds"}

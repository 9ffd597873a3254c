#!/usr/bin/env bash
# Builds every flavour (native, 32-bit x86, native with ASan+UBSan, native
# with ThreadSanitizer, the libFuzzer harnesses) and runs every test in each.
# Usage: scripts/test-all.sh [flavour...]
# CMAKE_BUILD_PARALLEL_LEVEL and CTEST_PARALLEL_LEVEL set the parallelism of
# the builds and of the tests (the processor count by default).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

source scripts/common.sh
bash scripts/install-deps.sh all

flavours=("$@")
[ ${#flavours[@]} -gt 0 ] || flavours=(native i386 asan tsan fuzz)

# intercept_tls_get_addr=0: the sanitizer runtime guesses the size of each
# dynamic TLS block from the word before it, and a guess it takes for a
# glibc header makes LeakSanitizer scan a wild range at exit and crash
# ("Tracer caught signal 11"), depending only on the heap's layout. The
# blocks are heap chunks the runtime sees anyway.
run_tests() {
  local flavour=$1; shift
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1 \
    ctest --test-dir "build/$flavour" --output-on-failure "$@" 2>&1
}

summary=()
status=0
for f in "${flavours[@]}"; do
  echo "=== $f: configure and build"
  configure "$f"
  cmake --build "build/$f" -j "$build_jobs"
  echo "=== $f: test"
  log="build/$f/ctest.log"
  if run_tests "$f" -j "$test_jobs" | tee "$log"; then
    summary+=("$f: $(grep -E 'tests passed|tests failed' "$log" | tail -1)")
  else
    status=1
    summary+=("$f: $(grep -E 'tests passed|tests failed' "$log" | tail -1)")
    # Name what failed, so the summary alone says where to look.
    while IFS= read -r line; do summary+=("  $line"); done < <(sed -n '/^The following tests FAILED:/,/^$/{/^[[:space:]]*[0-9]/p}' "$log")
  fi
done

echo
echo "=== summary"
printf '%s\n' "${summary[@]}"
exit $status

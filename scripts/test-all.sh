#!/usr/bin/env bash
# Builds every flavour (native, 32-bit x86, native with ASan+UBSan, native
# with ThreadSanitizer, the libFuzzer harnesses) and runs every test in each.
# Usage: scripts/test-all.sh [flavour...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

bash scripts/install-deps.sh

jobs=$(nproc)
flavours=("$@")
[ ${#flavours[@]} -gt 0 ] || flavours=(native i386 asan tsan fuzz)

configure() {
  local flavour=$1 dir=build/$1
  case $flavour in
    native) cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ;;
    i386)   cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
              -DCMAKE_TOOLCHAIN_FILE="$here/cmake/i386-linux-gnu.cmake" ;;
    asan)   cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMORVELA_SANITIZE=ON \
              -DMORVELA_BUILD_BENCHMARKS=OFF ;;
    # The library, the plug-in and their tests; not the Qt program. Unoptimised,
    # so that every access the code makes reaches the sanitizer.
    tsan)   cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMORVELA_SANITIZE_THREAD=ON \
              -DMORVELA_BUILD_TOOL=OFF -DMORVELA_BUILD_BENCHMARKS=OFF ;;
    # libFuzzer harnesses (clang), each fuzzed for a short fixed time.
    fuzz)   cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVELA_FUZZ=ON \
              -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DMORVELA_BUILD_BENCHMARKS=OFF ;;
    *) echo "unknown flavour $flavour" >&2; exit 2 ;;
  esac
}

run_tests() {
  local flavour=$1; shift
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1 \
    ctest --test-dir "build/$flavour" --output-on-failure "$@" 2>&1
}

summary=()
status=0
for f in "${flavours[@]}"; do
  echo "=== $f: configure and build"
  mkdir -p build; configure "$f" > "build/$f.configure.log" 2>&1 || { cat "build/$f.configure.log"; exit 1; }
  cmake --build "build/$f" -j "$jobs"
  echo "=== $f: test"
  log="build/$f/ctest.log"
  if run_tests "$f" -j "$jobs" | tee "$log"; then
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

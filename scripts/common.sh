# Sourced by the scripts of this folder, from the repository's top folder.

# Parallelism: CMAKE_BUILD_PARALLEL_LEVEL for builds and CTEST_PARALLEL_LEVEL
# for tests, as CMake and CTest read them; the processor count otherwise.
build_jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
test_jobs=${CTEST_PARALLEL_LEVEL:-$(nproc)}

# configure FLAVOUR [DIR]: configures the build tree of a flavour (DIR,
# build/FLAVOUR by default), its output in DIR.configure.log, shown if it
# fails.
configure() {
  local flavour=$1 dir=${2:-build/$1}
  local args
  case $flavour in
    native) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
    i386)   args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/i386-linux-gnu.cmake") ;;
    asan)   args=(-DCMAKE_BUILD_TYPE=Debug -DMORVELA_SANITIZE=ON -DMORVELA_BUILD_BENCHMARKS=OFF) ;;
    # The library, the plug-in and their tests; not the Qt program. Unoptimised,
    # so that every access the code makes reaches the sanitizer.
    tsan)   args=(-DCMAKE_BUILD_TYPE=Debug -DMORVELA_SANITIZE_THREAD=ON
              -DMORVELA_BUILD_TOOL=OFF -DMORVELA_BUILD_BENCHMARKS=OFF) ;;
    # libFuzzer harnesses (clang), each fuzzed for a short fixed time.
    fuzz)   args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVELA_FUZZ=ON
              -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DMORVELA_BUILD_BENCHMARKS=OFF) ;;
    *) echo "unknown flavour $flavour" >&2; return 2 ;;
  esac
  mkdir -p "$(dirname "$dir")"
  if ! cmake -S . -B "$dir" -G Ninja "${args[@]}" > "$dir.configure.log" 2>&1; then
    cat "$dir.configure.log" >&2
    echo "Configuring $dir failed (the output above is in $dir.configure.log)." >&2
    return 1
  fi
}

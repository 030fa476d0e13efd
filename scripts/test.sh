#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test with CTest: first the
# normal build (g++), then the tests of the code that reads outside input again
# under AddressSanitizer and UndefinedBehaviorSanitizer (clang), which also runs
# the fuzz targets for a bounded time. Exits non-zero on any failure.
#   CMAKE_BUILD_PARALLEL_LEVEL=N  jobs for the builds and the test runs (default:
#                                 the cores this process may use)
#   CTEST_PARALLEL_LEVEL=N        jobs for the test runs alone (default: twice
#                                 the build jobs)
#   VEMVOX_SKIP_SANITIZE=1        skip the sanitizer pass (quicker local runs)
#   VEMVOX_FUZZ_MAX_SECONDS=N     how long each fuzz target runs (default 10)
#   CTEST_ARGS="-R foo"           passed on to both ctest runs
#   VEMVOX_DEBUG_INFO=full        full debug information in both builds (default
#                                 lines: line tables only, see CMakeLists.txt)
#   VEMVOX_BUILD_BENCH=ON         build the benchmarks too (no test needs them)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh

jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
# Most of the tests' time is spent waiting: on real-time transfers, peers and
# timers. With one test per core, two cores stay three quarters idle through
# the long transfers that start first; two per core keeps them busy. Beyond
# eight at once the real-time tests (calls, transfers, windows placed by a
# window manager) only crowd each other.
test_jobs=${CTEST_PARALLEL_LEVEL:-$((jobs * 2 < 8 ? jobs * 2 : (jobs > 8 ? jobs : 8)))}
start=$(date +%s)
phase_start=$start
phase() {
    local now
    now=$(date +%s)
    echo "test.sh: $1 took $((now - phase_start)) s"
    phase_start=$now
}

# Line tables only: backtraces keep their files and lines, and the links of
# the many test programs stay quick on a machine with few cores. No test runs
# a benchmark, so they are left out unless asked for.
debug_info=${VEMVOX_DEBUG_INFO:-lines}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEMVOX_DEBUG_INFO="$debug_info" \
    -DVEMVOX_BUILD_BENCH="${VEMVOX_BUILD_BENCH:-OFF}" >/dev/null
cmake --build build -j "$jobs"
phase "the build"
# Tests start real peers on loopback ports; the run is parallel, so tests that
# need exclusive resources are marked RUN_SERIAL.
(cd build && ctest --output-on-failure -j "$test_jobs" --timeout 600 ${CTEST_ARGS:-})
phase "the tests"

if [[ ${VEMVOX_SKIP_SANITIZE:-0} != 1 ]]; then
    # Unoptimised (clang compiles it fastest), with asserts, and line tables
    # only: the sanitizers' reports keep their functions, files and lines.
    cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVEMVOX_DEBUG_INFO="$debug_info" \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DVEMVOX_SANITIZE=ON -DVEMVOX_FUZZ=ON -DVEMVOX_BUILD_BENCH=OFF \
        -DVEMVOX_FUZZ_MAX_SECONDS="${VEMVOX_FUZZ_MAX_SECONDS:-10}" >/dev/null
    cmake --build build-asan -j "$jobs"
    phase "the sanitizer build"
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    export LSAN_OPTIONS=suppressions="$root/tests/lsan.supp"
    # The folders that read outside input (tests/CMakeLists.txt), without the
    # long real-time runs.
    (cd build-asan && ctest --output-on-failure -j "$test_jobs" --timeout 900 -L "^checked$" -LE "^long$" ${CTEST_ARGS:-})
    phase "the sanitizer tests"
fi

echo "test.sh: all tests passed in $(( $(date +%s) - start )) s"

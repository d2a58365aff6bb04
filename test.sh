#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest: once in a normal build, once
# under AddressSanitizer + UndefinedBehaviorSanitizer, the concurrency tests under ThreadSanitizer,
# and each fuzz target briefly.
set -euo pipefail
cd "$(dirname "$0")"
# slowhttptest: the slow-client test; the rest is what the build and the other tests need.
./scripts/install-deps.sh slowhttptest
jobs="$(nproc)"

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure)

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DPRICING_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure)

cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DPRICING_TSAN=ON >/dev/null
cmake --build build-tsan -j"$jobs" --target unit_tests e2e_tests goods-pricing
(cd build-tsan && ctest --output-on-failure -L concurrency)

# The libFuzzer targets of tests/fuzz, built with clang 19 (docs/fuzzing.md says why that one),
# each run for PRICING_FUZZ_SECONDS (20) over a copy of its seed corpus.
CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPRICING_FUZZ=ON \
  -DPRICING_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$jobs" --target fuzz_targets
(cd build-fuzz && ctest -L fuzz -j"$jobs" --output-on-failure)

#!/usr/bin/env bash
# A longer fuzzing session than test.sh runs: configures and builds the fuzz build in build-fuzz/
# with clang 19, then runs every fuzz target (or the ones named) for the given time each.
#
#   bench/fuzz.sh [seconds-per-target (300)] [target...]
#
# Crash inputs stay in build-fuzz/fuzz-runs/<target>/; see docs/fuzzing.md.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --fuzz
seconds="${1:-300}"
[ $# -gt 0 ] && shift
CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPRICING_FUZZ=ON \
  -DPRICING_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target fuzz_targets
exec tests/fuzz/run.sh build-fuzz "$seconds" "$@"

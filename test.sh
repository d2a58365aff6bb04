#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest: once in a Release build (the
# optimisation the service ships with), once under AddressSanitizer + UndefinedBehaviorSanitizer,
# the concurrency tests under ThreadSanitizer, and each fuzz target briefly. Each test of the unit
# and end-to-end binaries is a CTest test of its own, run side by side (`-j`); the few that time
# themselves or load the machine run alone (RUN_SERIAL, tests/CMakeLists.txt).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh --tests --fuzz --browser
jobs="$(nproc)"
# CMake compiles through ccache when it is installed. Paths under the checkout are hashed relative
# to it, so another clone of the tree (as CI makes) finds what this one compiled (for the builds
# without debug information: with -g ccache also hashes the build folder's own path).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$jobs"
(cd build && ctest -j"$jobs" --output-on-failure)

# The .xlsx export opened and saved again by LibreOffice (as .xlsx and as a GB18030 CSV), a floor
# edited, imported back: only that floor changes. LibreOffice is installed for this stage only;
# without it the stage says it is skipped (in CI it must run).
./scripts/install-deps.sh libreoffice-calc-nogui || echo "LibreOffice could not be installed" >&2
tests/roundtrip/libreoffice_roundtrip.sh --build build

# The web console in headless Chromium, against this build's program, simulator and callback sink:
# every page at 1280x800 and 390 px wide. It stops itself after --limit seconds; its screenshots go
# to tests/browser/screenshots (not kept in git). Debian's Selenium is for the system's Python.
/usr/bin/python3 tests/browser/console_test.py --build build --limit 900

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DPRICING_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest -j"$jobs" --output-on-failure)

cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DPRICING_TSAN=ON >/dev/null
cmake --build build-tsan -j"$jobs" --target unit_tests e2e_tests
(cd build-tsan && ctest -j"$jobs" --output-on-failure -L concurrency)

# The libFuzzer targets of tests/fuzz, built with clang 19 (docs/fuzzing.md says why that one),
# each run for PRICING_FUZZ_SECONDS (20) over a copy of its seed corpus.
CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPRICING_FUZZ=ON \
  -DPRICING_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$jobs" --target fuzz_targets
(cd build-fuzz && ctest -L fuzz -j"$jobs" --output-on-failure)

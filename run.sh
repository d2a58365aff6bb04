#!/usr/bin/env bash
# Installs what is missing, builds the service (Release) and runs it from the repository root.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DPRICING_TESTS=OFF >/dev/null
cmake --build build-release -j"$(nproc)" --target goods-pricing
[ -f config/config.yaml ] || cp config/config.example.yaml config/config.yaml
exec ./build-release/goods-pricing

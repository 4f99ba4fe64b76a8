#!/usr/bin/env bash
# Builds the web UI and the program into build/ (build/orvanto, build/orvanto-harness).
set -euo pipefail
cd "$(dirname "$0")/.."
(cd ui && npm run build --silent)
cmake -S . -B build -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" "$@"
cmake --build build -j "$(nproc)"

#!/usr/bin/env bash
# Builds the web UI and the program into build/.
#   scripts/build.sh [CMAKE_ARGS...]            everything: build/orvanto, build/orvanto-harness
#                                               and the tests
#   scripts/build.sh --program [CMAKE_ARGS...]  only build/orvanto, without the tests
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/node-env.sh

targets=()
tests=ON
if [ "${1:-}" = "--program" ]; then
  shift
  targets=(--target orvanto)
  tests=OFF
fi
(cd ui && npm run build --silent)
cmake -S . -B build -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" \
  -DORVANTO_BUILD_TESTS="$tests" "$@"
cmake --build build -j "$(nproc)" "${targets[@]}"

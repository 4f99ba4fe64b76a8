#!/usr/bin/env bash
# Installs what the program needs, builds it (without the tests) and runs the receiver.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh --program
exec ./build/orvanto

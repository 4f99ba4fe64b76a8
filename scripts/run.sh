#!/usr/bin/env bash
# Installs what is needed, builds, and runs the receiver.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh
exec ./build/orvanto

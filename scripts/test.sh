#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the fuzzers, the ThreadSanitizer build of
# the threaded tests, the C++ tests (ctest), the web UI's unit and browser tests, and Debian's
# checkers on the package (scripts/check-package.sh). Everything that opens a socket runs inside a
# private network namespace with only loopback up, so no test traffic ever leaves this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/node-env.sh
./scripts/install-deps.sh --tests
./scripts/build.sh

in_private_network() {
  unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "$@"
}

status=0
# The fuzzers (30 s each, all at once) and the ThreadSanitizer build of the threaded tests.
./scripts/fuzz.sh || status=1
./scripts/tsan.sh || status=1
(cd ui && npm test) || status=1
# Every browser test, whatever E2E_ONLY (a narrowed run by hand) says in this environment.
if [ -n "${E2E_ONLY:-}" ]; then echo "E2E_ONLY=$E2E_ONLY is ignored here: every browser test runs."; fi
(cd ui && in_private_network env -u E2E_ONLY npm run test:e2e) || status=1
in_private_network ctest --test-dir build --output-on-failure -j "$(nproc)" || status=1
./scripts/check-package.sh || status=1
exit $status

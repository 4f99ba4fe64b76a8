#!/usr/bin/env bash
# Builds the core, HTTP and LAN test programs with ThreadSanitizer into build-tsan/ and runs them
# inside a private network namespace; any data race (or other report) fails the run. The
# thumbnail tests stay out: they run inside image libraries that are not instrumented, whose own
# locking ThreadSanitizer cannot see.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs="${ORVANTO_JOBS:-$(nproc)}"
programs=(core_tests http_tests lan_tests)

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# -O1 with line tables only: a third less compile time than -O2 -g, and reports keep their lines.
cmake -S . -B build-tsan -DORVANTO_TSAN=ON -DORVANTO_BUILD_SHELL=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  "${launcher[@]}" >/dev/null
# GCC warns at each of Asio's fences that ThreadSanitizer does not model them (Asio orders its
# queues with locks); the log keeps those hundreds of lines out of the test output.
if ! cmake --build build-tsan -j "$jobs" --target "${programs[@]}" >build-tsan/build.log 2>&1; then
  grep -E -B2 -A8 "error|Error" build-tsan/build.log | head -80
  echo "tsan: the build failed (log: build-tsan/build.log)"
  exit 1
fi

in_private_network() {
  unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "$@"
}

# Some kernels map memory where ThreadSanitizer does not expect it unless address-space
# randomisation is off for the program ("unexpected memory mapping"): setarch -R turns it off.
export TSAN_OPTIONS="second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
status=0
for program in "${programs[@]}"; do
  echo "tsan $program"
  in_private_network setarch "$(uname -m)" -R "build-tsan/$program" \
    --gtest_filter='-Thumb.*:ThumbnailTest.*' --gtest_brief=1 || status=1
done
exit $status

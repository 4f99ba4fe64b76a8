#!/usr/bin/env bash
# Builds the fuzzers of tests/fuzz with clang into build-fuzz/ and runs each for FUZZ_SECONDS
# (30 by default), all at once, inside a private network namespace, starting from the seeds in
# tests/fuzz/<target>/seeds. A crash, a sanitizer report or a broken property fails the run and
# leaves the input in build-fuzz/fuzz-artifacts/<target>/ (replay: build-fuzz/<target>_fuzz FILE).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-30}"
jobs="${ORVANTO_JOBS:-$(nproc)}"
targets=(json_reader http_query discovery_packet folder_names asset_table offer_body)

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DORVANTO_FUZZ=ON -DORVANTO_BUILD_TESTS=OFF \
  -DORVANTO_BUILD_SHELL=OFF "${launcher[@]}" >/dev/null
cmake --build build-fuzz -j "$jobs" --target "${targets[@]/%/_fuzz}"

in_private_network() {
  unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "$@"
}

runs="build-fuzz/fuzz-runs"
rm -rf "$runs" build-fuzz/fuzz-artifacts
pids=()
for target in "${targets[@]}"; do
  # A fresh working corpus each time; the seeds in tests/ are only read.
  mkdir -p "$runs/$target/corpus" "build-fuzz/fuzz-artifacts/$target"
  in_private_network "build-fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=20 \
    -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/fuzz-artifacts/$target/" \
    "$runs/$target/corpus" "tests/fuzz/$target/seeds" >"$runs/$target.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  target="${targets[$i]}"
  if wait "${pids[$i]}"; then
    runs_done=$(sed -n 's/^stat::number_of_executed_units: *//p' "$runs/$target.log")
    echo "fuzz $target: ${runs_done:-?} inputs in ${seconds} s, no fault"
  else
    status=1
    echo "fuzz $target: FAILED (log: $runs/$target.log)"
    grep -E -A30 "ERROR:|runtime error|deadly signal" "$runs/$target.log" | head -60 || true
    for input in "build-fuzz/fuzz-artifacts/$target"/*; do
      [ -f "$input" ] || continue
      echo "input $input (base64):"
      base64 -w0 "$input" | head -c 4000
      echo
    done
  fi
done
exit $status

#!/usr/bin/env bash
# Counts the Debian packages that scripts/install-deps.sh would bring onto a fresh, minimal
# Debian 12 (the packages of priority "required" and apt, as in Debian's minimal images), for
# the program alone and with the tests. Nothing is installed: apt-get simulates (-s) against a
# package status made for the purpose, from this machine's package lists (apt-get update first).
set -euo pipefail
cd "$(dirname "$0")/.."

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

simulate() {  # status file, packages... -> the names apt-get would install, one a line
  local status=$1
  shift
  apt-get -s -o Dir::State::status="$status" -o Dir::State::extended_states="$work/extended" \
    install "$@" 2>/dev/null | awk '$1 == "Inst" { print $2 }'
}

# The fresh system: every package of priority "required", apt, and what they depend on.
: >"$work/empty"
mapfile -t required < <(apt-cache dumpavail |
  awk '/^Package:/ { name = $2 } /^Priority: required/ { print name }' | sort -u)
simulate "$work/empty" "${required[@]}" apt >"$work/base"
# Their records, each marked installed, make the status file of the fresh system.
apt-cache show --no-all-versions $(cat "$work/base") |
  awk 'NF == 0 { if (open) print "Status: install ok installed\n"; open = 0; next }
       { print; open = 1 }
       END { if (open) print "Status: install ok installed\n" }' >"$work/status"

# Debian's nodejs and npm are counted too: a fresh Debian 12 gets them, and install-deps.sh then
# fetches a newer Node.js for the web UI's tools with that npm.
wanted() { scripts/install-deps.sh --list "$@"; }
program=$(simulate "$work/status" $(wanted) | wc -l)
everything=$(simulate "$work/status" $(wanted --tests) | wc -l)
echo "fresh system: $(wc -l <"$work/base") packages"
echo "program only (scripts/run.sh): $program packages"
echo "program and tests (scripts/test.sh): $everything packages"

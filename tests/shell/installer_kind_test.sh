#!/bin/sh
# The program carries the marker of the package format that is built ("DEB") in its own section.
set -eu
program=$1
expected=$2
out=$(mktemp)
trap 'rm -f "$out"' EXIT
objcopy -O binary --only-section=.orvanto_installer "$program" "$out"
marker=$(tr -d '\000' < "$out")
if [ "$marker" != "$expected" ]; then
  echo "installer-kind marker is '$marker', expected '$expected'" >&2
  exit 1
fi
echo "installer-kind marker: $marker"

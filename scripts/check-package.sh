#!/usr/bin/env bash
# Builds the program in build/ (configured by scripts/build.sh) and its Debian package with
# `cpack -G DEB`, and runs Debian's own checkers on it: lintian must report no error and no
# warning, and desktop-file-validate must have nothing to say about the .desktop entry that the
# package installs.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --build build -j "$(nproc)" --target orvanto orvanto_packaging_files >/dev/null
out="build/package"
rm -rf "$out"
mkdir -p "$out"
(cd build && cpack -G DEB -B "$PWD/package" >package.log 2>&1) ||
  { cat build/package.log; echo "package: cpack failed"; exit 1; }
deb=$(ls "$out"/orvanto_*.deb)
echo "package: $deb"

status=0
# --fail-on makes warnings fail as errors do; the tags are printed either way.
lintian --fail-on error,warning --tag-display-limit 0 "$deb" || {
  status=1
  echo "package: lintian reported errors or warnings"
}

dpkg-deb -x "$deb" "$out/root"
for entry in "$out"/root/usr/share/applications/*.desktop; do
  messages=$(desktop-file-validate "$entry" 2>&1 || true)
  if [ -n "$messages" ]; then
    echo "$messages"
    echo "package: desktop-file-validate has something to say about ${entry##*/}"
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "package: lintian and desktop-file-validate are content"
exit $status

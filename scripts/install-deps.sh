#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12 (apt-get; sudo when not root),
# then the web UI's npm packages.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# Build and run: compiler, Boost 1.81 (never Debian's default 1.74 -dev, they conflict), JSON,
# fmt, GTK 3 + WebKitGTK 4.1, Brotli, tray and notifications, libvips, ffmpegthumbnailer, QR,
# and xdg-open for opening folders.
BUILD_PACKAGES=(
  g++ cmake make pkg-config git
  libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libfmt-dev libqrcodegencpp-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev
  libdbusmenu-glib-dev libnotify-dev
  libvips-dev libffmpegthumbnailer-dev libavformat-dev libavcodec-dev libavutil-dev
  xdg-utils
  nodejs npm
)
# Tests: GoogleTest, network namespaces, curl, a headless X server with a compositor and tools,
# a private session bus, notification daemon, image and video tools, Chromium, CJK fonts.
TEST_PACKAGES=(
  libgtest-dev libgmock-dev iproute2 curl python3 util-linux
  xvfb x11-utils x11-apps xcompmgr imagemagick dbus libnotify-bin dunst python3-gi libxtst-dev
  xdotool
  libvips-tools ffmpegthumbnailer ffmpeg zbar-tools chromium fonts-wqy-microhei
)
# Checks: clang with its sanitizer and libFuzzer runtimes for the fuzzers (scripts/fuzz.sh);
# the ThreadSanitizer build uses g++ and its runtime (libtsan2, a dependency of g++).
CHECK_PACKAGES=(clang libclang-rt-14-dev)

missing=()
for package in "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${CHECK_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
# A machine may already have Node.js without Debian's package; keep it.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs/}")
  missing=("${missing[@]/npm/}")
fi
missing=($(printf '%s\n' "${missing[@]}" | grep -v '^$' || true))
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y "${missing[@]}"
fi

if [ ! -d ui/node_modules ] || [ ui/package-lock.json -nt ui/node_modules/.package-lock.json ]; then
  (cd ui && npm ci --no-audit --no-fund)
fi

#!/usr/bin/env bash
# Installs what Quillmere needs to build, run and test, on Debian 12. Safe to run again:
# it installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

packages=(
    # build
    build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
    # platform layer
    libglib2.0-dev libsoup-3.0-dev libavahi-client-dev libavahi-glib-dev nlohmann-json3-dev
    libsdl2-dev
    # tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev
    # service discovery on a private loopback network
    avahi-daemon avahi-utils dbus iproute2 util-linux
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

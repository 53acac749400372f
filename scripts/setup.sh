#!/usr/bin/env bash
# Installs what Quillmere needs to build, run and test, on Debian 12. Safe to run again:
# it installs only what is missing. With --bench, also what the benchmarks compare with and
# are examined by that the tests need not: Chromium (bench-render's peer) and perf.
set -euo pipefail
cd "$(dirname "$0")/.."

sudo=""
# Another apt run (a second checkout setting up) is waited for rather than failed on.
apt_lock="-o DPkg::Lock::Timeout=900"
[ "$(id -u)" -eq 0 ] || sudo="sudo"

packages=(
    # build
    build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
    # platform layer
    libglib2.0-dev libsoup-3.0-dev libavahi-client-dev libavahi-glib-dev nlohmann-json3-dev
    libsdl2-dev libpipewire-0.3-dev libspa-0.2-dev libpulse-dev
    # the engine's runtime library: libuv's headers for Node's embedder API
    libuv1-dev
    # GIO's TLS backend (wss:// probes and streams); the monitor stream's WebSocket frames
    glib-networking libwslay-dev
    # tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev
    # the pipeline benchmark's side-by-side peer
    snapserver snapclient
    # sound servers of the tests' and the benchmark's own: PipeWire with WirePlumber and its
    # PulseAudio socket, and PulseAudio itself (none of them runs unless a test starts it)
    pipewire pipewire-bin wireplumber pipewire-pulse pulseaudio pulseaudio-utils
    # service discovery on a private loopback network
    avahi-daemon avahi-utils dbus iproute2 util-linux
    # screens: GTK 4, WebKitGTK 6.0, the camera (GStreamer) and QR decoding (ZXing-cpp)
    libgtkmm-4.0-dev libwebkitgtk-6.0-dev libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
    gstreamer1.0-plugins-base gstreamer1.0-plugins-good libzxing-dev
    # screen tests: a display of their own, QR images, fonts for readable screenshots
    xvfb xauth qrencode fonts-dejavu-core libxtst-dev
    # the program's icon sizes; desktop entry and metainfo checks; keys typed end to end; a
    # window manager for full screen and focus, and xprop to read what it did
    librsvg2-bin desktop-file-utils appstream xdotool openbox x11-utils
    # Wayland compositors for the window tests, and what takes their screenshots, presses
    # their keys and reads Sway's window tree (Cage needs Xwayland to start)
    weston sway cage mutter xwayland grim wtype jq
    # what a screen reader finds on screen, read end to end through an accessibility bus; a
    # program of the test's own that holds a port; curl for a server's first answer
    at-spi2-core libatspi2.0-dev python3 curl
    # the Debian package: its checks, and a clean Debian 12 root to install it in
    file lintian mmdebstrap
    # GL's renderer asked through EGL at start; bench-render counts frames with X's DAMAGE
    libegl-dev libxdamage-dev
)
if [ "${1:-}" = "--bench" ]; then
    packages+=(chromium linux-perf)
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    $sudo apt-get $apt_lock update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get $apt_lock install -y -qq --no-install-recommends "${missing[@]}"
fi

# --- engine runtime ---
# Debian's libnode108 (Node.js 18) cannot be installed beside the machine's own Node.js, so
# its files are unpacked: the library into /opt/quillmere/libnode, its headers (libnode-dev)
# into /opt/quillmere/libnode/include/node, and the JavaScript files that libnode loads from
# fixed paths under /usr/share/nodejs (missing ones only).
libnode_dir=/opt/quillmere/libnode
libnode_js=(acorn/dist/acorn.js acorn-walk/dist/walk.js cjs-module-lexer/lexer.js
            cjs-module-lexer/dist/lexer.js undici/undici-fetch.js)
libnode_ok=1
[ -e "$libnode_dir/libnode.so.108" ] || libnode_ok=0
[ -e "$libnode_dir/include/node/node.h" ] || libnode_ok=0
for f in "${libnode_js[@]}"; do [ -e "/usr/share/nodejs/$f" ] || libnode_ok=0; done
if [ "$libnode_ok" -eq 0 ]; then
    echo "setup: unpacking libnode108 into $libnode_dir"
    $sudo apt-get $apt_lock update -qq
    for p in libbrotli1 libc-ares2 libicu72 libnghttp2-14 libssl3 libuv1 zlib1g; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
            DEBIAN_FRONTEND=noninteractive $sudo apt-get $apt_lock install -y -qq --no-install-recommends "$p"
    done
    work=$(mktemp -d)
    chmod 755 "$work"
    (cd "$work" && apt-get download -qq libnode108 libnode-dev node-acorn node-cjs-module-lexer node-undici \
        node-busboy node-xtend)
    for deb in "$work"/*.deb; do dpkg-deb -x "$deb" "$work/root"; done
    $sudo mkdir -p "$libnode_dir" /usr/share/nodejs
    $sudo install -m 0644 "$work/root/usr/lib/x86_64-linux-gnu/libnode.so.108" "$libnode_dir/"
    $sudo rm -rf "$libnode_dir/include"
    $sudo mkdir -p "$libnode_dir/include"
    $sudo cp -r "$work/root/usr/include/node" "$libnode_dir/include/"
    $sudo cp -rn "$work/root/usr/share/nodejs/." /usr/share/nodejs/
    rm -rf "$work"
fi

# --- engine's server script ---
# Its packages, from the lock file; installed again only when the lock file is newer.
engine_project=App/Resources/nodejs-project
if [ ! -e "$engine_project/node_modules/.package-lock.json" ] ||
    [ "$engine_project/package-lock.json" -nt "$engine_project/node_modules/.package-lock.json" ]; then
    echo "setup: installing the engine script's packages"
    (cd "$engine_project" && npm ci --no-audit --no-fund --loglevel=error)
fi

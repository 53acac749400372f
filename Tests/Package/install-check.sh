#!/usr/bin/env bash
# install-check.sh BUILD_DIR: runs `cmake --install` of the build into a scratch folder
# under two usual prefixes, checks that the desktop entry, the icons, the metainfo, the
# launcher and the app folder are where a desktop looks for them, and validates the
# installed desktop entry and metainfo as a distribution would.
set -u
build=$1
status=0
fail() {
    echo "install-check: FAILED: $*" >&2
    status=1
}
for prefix in /usr /usr/local; do
    dest=$(mktemp -d)
    DESTDIR=$dest cmake --install "$build" --prefix "$prefix" >/dev/null || fail "cmake --install"
    share=$dest$prefix/share
    for f in applications/quillmere.desktop metainfo/org.quillmere.Quillmere.metainfo.xml \
        icons/hicolor/scalable/apps/quillmere.svg; do
        [ -s "$share/$f" ] || fail "$prefix: no share/$f"
    done
    for size in 16 24 32 48 64 128 256 512; do
        png=$share/icons/hicolor/${size}x${size}/apps/quillmere.png
        [ -s "$png" ] || { fail "$prefix: no ${size}px icon"; continue; }
        # The PNG header's width and height, big-endian at bytes 16 and 20.
        dims=$(od -An -tu1 -j16 -N8 "$png" | awk '{print $3*256+$4 "x" $7*256+$8}')
        [ "$dims" = "${size}x${size}" ] || fail "$prefix: the ${size}px icon is $dims"
    done
    [ "$(readlink "$dest$prefix/bin/quillmere")" = /opt/quillmere/quillmere ] ||
        fail "$prefix: the launcher does not lead to /opt/quillmere/quillmere"
    for f in quillmere quillmere-connect quillmere-listen Info.json demo/index.html \
        nodejs-project/main.js web; do
        [ -e "$dest/opt/quillmere/$f" ] || fail "$prefix: no /opt/quillmere/$f"
    done
    desktop-file-validate "$share/applications/quillmere.desktop" || fail "desktop-file-validate"
    appstreamcli validate --no-net "$share/metainfo/org.quillmere.Quillmere.metainfo.xml" ||
        fail "appstreamcli validate"
    rm -rf "$dest"
done
exit $status

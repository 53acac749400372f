#!/usr/bin/env bash
# install-check.sh BUILD_DIR: runs `cmake --install` of the build into a scratch folder under
# two usual prefixes and checks the layout: the programs and the engine's runtime library in
# PREFIX/lib/quillmere, their resources in PREFIX/share/quillmere (found through Info.json:
# the installed quillmere-connect shows the installed demo page), the launchers in PREFIX/bin,
# the desktop entry, the icons, the metainfo, the manual pages (formatted by man without a
# warning) and the copyright file and changelog, where a desktop and a distribution look for
# them; the desktop entry and metainfo are validated as a distribution would.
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
    root=$dest$prefix
    share=$root/share
    for f in applications/quillmere.desktop metainfo/org.quillmere.Quillmere.metainfo.xml \
        icons/hicolor/scalable/apps/quillmere.svg doc/quillmere/copyright \
        doc/quillmere/changelog.gz; do
        [ -s "$share/$f" ] || fail "$prefix: no share/$f"
    done
    for size in 16 24 32 48 64 128 256 512; do
        png=$share/icons/hicolor/${size}x${size}/apps/quillmere.png
        [ -s "$png" ] || { fail "$prefix: no ${size}px icon"; continue; }
        # The PNG header's width and height, big-endian at bytes 16 and 20.
        dims=$(od -An -tu1 -j16 -N8 "$png" | awk '{print $3*256+$4 "x" $7*256+$8}')
        [ "$dims" = "${size}x${size}" ] || fail "$prefix: the ${size}px icon is $dims"
    done

    for program in quillmere quillmere-connect quillmere-listen; do
        [ "$(readlink "$root/bin/$program")" = "../lib/quillmere/$program" ] ||
            fail "$prefix: bin/$program does not lead to ../lib/quillmere/$program"
        [ -x "$root/lib/quillmere/$program" ] || fail "$prefix: no lib/quillmere/$program"
        page=$share/man/man1/$program.1.gz
        if [ -s "$page" ]; then
            warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
                man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
            [ -z "$warnings" ] || fail "$prefix: man warns on $program.1: $warnings"
        else
            fail "$prefix: no manual page for $program"
        fi
    done
    runtime=$root/lib/quillmere/Frameworks/NodeMobile.framework/NodeMobile
    [ -f "$runtime" ] && [ ! -x "$runtime" ] ||
        fail "$prefix: the engine runtime library is missing or executable"
    extension=$root/lib/quillmere/Frameworks/WebProcess/libquillmere-page.so
    [ -f "$extension" ] && [ ! -x "$extension" ] ||
        fail "$prefix: the web process extension is missing or executable"
    for f in demo/index.html nodejs-project/main.js nodejs-project/node_modules/ws/package.json \
        web/index.html config/gtk-4.0/settings.ini; do
        [ -e "$share/quillmere/$f" ] || fail "$prefix: no share/quillmere/$f"
    done
    [ -z "$(find "$share/quillmere" -name 'README*' -o -name 'LICENSE*' -o -name '*lock.json')" ] ||
        fail "$prefix: the npm packages' read-me, licence or lock files were installed"
    [ -z "$(find "$dest" -path "$root" -prune -o -print | grep -v "^$dest\(/usr\)\?$")" ] ||
        fail "$prefix: something was installed outside $prefix"

    # The installed program finds its resources: demo mode connects to the installed page.
    version=$("$root/bin/quillmere" --version) || fail "$prefix: quillmere --version failed"
    [ "$version" = "quillmere 1.4" ] || fail "$prefix: quillmere --version printed '$version'"
    state=$("$root/bin/quillmere-connect" --mode demo --settings "$dest/settings.ini" 2>&1)
    echo "$state" | grep -q "\"url\":\"file://$share/quillmere/demo/index.html\"" ||
        fail "$prefix: demo mode does not show the installed demo page: $state"

    desktop-file-validate "$share/applications/quillmere.desktop" || fail "desktop-file-validate"
    appstreamcli validate --no-net "$share/metainfo/org.quillmere.Quillmere.metainfo.xml" ||
        fail "appstreamcli validate"
    rm -rf "$dest"
done
exit $status

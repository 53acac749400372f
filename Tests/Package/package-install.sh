#!/usr/bin/env bash
# package-install.sh DEB: installs the Debian package with dpkg into a root of its own and
# starts it there. The root is this machine seen through an overlay in a private mount
# namespace, less what scripts/setup.sh unpacked by hand (the libnode copy in /opt and the
# JavaScript files under /usr/share/nodejs): Debian's libnode108 and its node-* packages are
# installed there as apt would on a clean Debian 12, and nothing of it reaches the machine.
# Needs root; exits 77 (skipped) where the namespace or the overlay cannot be made.
set -u
deb=$(realpath "$1")

skip() {
    echo "package-install: skipped: $*" >&2
    exit 77
}
fail() {
    echo "package-install: FAILED: $*" >&2
    exit 1
}

# Debian's engine runtime and the JavaScript packages it loads, as scripts/setup.sh keeps them
# (nothing is fetched here).
debs=${QM_NODE_DEBS:-/var/cache/quillmere/libnode-debs}
if [ "${QM_PACKAGE_NS:-}" != inside ]; then
    [ "$(id -u)" -eq 0 ] || skip "needs root"
    [ -e "$debs/.complete" ] || skip "no libnode108 packages in $debs (run scripts/setup.sh)"
    unshare --mount --net --propagation private true 2>/dev/null || skip "no private namespaces"
    QM_PACKAGE_NS=inside QM_NODE_DEBS=$debs exec unshare --mount --net --propagation private \
        "$0" "$@"
fi

work=$(mktemp -d)
mount -t tmpfs qm-package "$work" || skip "cannot mount a tmpfs"
mkdir -p "$work"/{upper,scratch,root}
mount -t overlay qm-root -o "lowerdir=/,upperdir=$work/upper,workdir=$work/scratch" "$work/root" ||
    skip "cannot mount an overlay of /"
root=$work/root
for d in proc dev sys; do mount --rbind "/$d" "$root/$d"; done
mount -t tmpfs qm-tmp "$root/tmp"
ip link set lo up

# What the set-up script put in by hand goes, and the machine's own Node.js (not Debian's,
# which apt would bring along), so the package relies on neither.
chroot "$root" dpkg --purge --force-depends nodejs >/dev/null 2>&1
rm -rf "$root/opt/quillmere"
for d in acorn acorn-walk cjs-module-lexer undici busboy xtend; do
    rm -rf "$root/usr/share/nodejs/$d"
done

# Debian's engine runtime, as apt would install it on a clean machine; only the Node.js
# command that node-acorn asks for is left out (forced here, and only here).
mkdir -p "$root/debs" && cp "$QM_NODE_DEBS"/*.deb "$root/debs/"
chroot "$root" sh -c 'dpkg --force-depends -i /debs/*.deb' >"$work/node.log" 2>&1 ||
    { cat "$work/node.log" >&2; fail "libnode108 did not install"; }

# The package itself, with its dependencies checked by dpkg.
cp "$deb" "$root/tmp/quillmere.deb"
chroot "$root" dpkg -i /tmp/quillmere.deb || fail "dpkg -i refused the package"

version=$(chroot "$root" quillmere --version) || fail "quillmere --version failed"
[ "$version" = "quillmere 1.4" ] || fail "quillmere --version printed '$version'"
echo "package-install: quillmere --version: $version"

chroot "$root" desktop-file-validate /usr/share/applications/quillmere.desktop ||
    fail "desktop entry"
[ -e "$root/usr/share/icons/hicolor/scalable/apps/quillmere.svg" ] || fail "no SVG icon"
[ -e "$root/usr/share/icons/hicolor/256x256/apps/quillmere.png" ] || fail "no PNG icon"

runtime=/opt/quillmere/Frameworks/NodeMobile.framework/NodeMobile
chroot "$root" ldd "$runtime" | grep -Eq "libnode.so.108 => (/usr)?/lib/x86_64-linux-gnu/" ||
    { chroot "$root" ldd "$runtime" >&2; fail "the engine runtime does not find Debian's libnode"; }

# Direct mode from the installed package: the engine starts on Debian's libnode and its
# page answers (this namespace has only lo, so port 8080 is its own).
if ! chroot "$root" env HOME=/tmp XDG_CONFIG_HOME=/tmp/config XDG_DOCUMENTS_DIR=/tmp/Documents \
    timeout 60 /opt/quillmere/quillmere-connect --mode direct --settings /tmp/settings.ini \
    >"$work/connect.log" 2>&1; then
    cat "$work/connect.log" >&2
    fail "direct mode did not connect from the installed package"
fi
grep -q '"phase":"connected","url":"http://127.0.0.1:8080/"' "$work/connect.log" ||
    { cat "$work/connect.log" >&2; fail "direct mode shows no engine page"; }
echo "package-install: direct mode connected to the engine from the installed package"

chroot "$root" dpkg -r quillmere >/dev/null || fail "dpkg -r"
[ ! -e "$root/usr/bin/quillmere" ] || fail "the launcher stayed after removal"
echo "package-install: passed"

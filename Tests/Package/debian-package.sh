#!/usr/bin/env bash
# debian-package.sh SOURCE_DIR SCREEN_SHOT PICTURE: the Debian package as a user gets it.
#  1. Builds it (the `package` preset) and checks it: lintian at --pedantic (any error or
#     warning fails), the programs hardened and stripped with no run path, the engine runtime
#     library not executable, the copyright file covering every npm package it ships, no font
#     shipped that the copyright file does not name.
#  2. As root: makes a clean Debian 12 root from the archive with mmdebstrap (the machine's own
#     apt sources), installs the package there with apt, and runs it there as a user on a
#     machine of its own (Tests/Package/in-root.sh): `quillmere --version`, the message with no
#     display, direct mode's engine, `quillmere --mode demo` on an Xvfb display (SCREEN_SHOT
#     saves it as PICTURE), and the message where WebKit's sandbox cannot start (user
#     namespaces turned off). Then purges it and checks that the root is as it was, apart from
#     what apt pulled in: nothing of the system gone or changed, nothing of ours left outside
#     the user's home.
# The made root and the packages apt fetched for it are kept in QM_PACKAGE_CACHE
# (/var/cache/quillmere-test), so a second run downloads nothing; the root is made again when
# the machine's apt sources change or its package lists no longer match the archive. Exits 77
# (skipped) after step 1 where step 2 cannot run (not root, no mmdebstrap, no namespaces).
set -u
source=$(realpath "$1")
screen_shot=$(realpath "$2")
picture=$3
cache=${QM_PACKAGE_CACHE:-/var/cache/quillmere-test}
here=$(cd "$(dirname "$0")" && pwd)
in_root=$here/in-root.sh
started=${QM_PACKAGE_STARTED:-$(date +%s)}
seconds() { echo $(($(date +%s) - started)); }

say() { echo "debian-package: $*"; }
fail() {
    echo "debian-package: FAILED: $*" >&2
    exit 1
}
skip() {
    echo "debian-package: skipped: $*" >&2
    exit 77
}

# --- 1. the package ---
if [ "${QM_PACKAGE_STAGE:-}" != root ]; then
    build=$source/build/package
    log=$(mktemp)
    trap 'rm -f "$log"' EXIT
    (cd "$source" && cmake --preset package && cmake --build --preset package -j 4 &&
        cpack --preset package) >"$log" 2>&1 || { cat "$log" >&2; fail "the package did not build"; }
    deb=$build/quillmere_1.4_amd64.deb
    ddeb=$build/quillmere-dbgsym_1.4_amd64.ddeb
    [ -s "$deb" ] && [ -s "$ddeb" ] || fail "no $deb and $ddeb"
    say "built $(basename "$deb") and $(basename "$ddeb") in $(seconds) s"

    # lintian: every tag it gives at --pedantic is printed; an error or a warning fails.
    lintian --pedantic --info --fail-on error,warning "$deb" "$ddeb" >"$log" 2>&1
    lintian_status=$?
    grep -v -e '^N:' -e 'running with root privileges' "$log" | sed 's/^/lintian: /'
    [ $lintian_status -eq 0 ] || fail "lintian found errors or warnings"
    say "lintian --pedantic: no error, no warning"

    contents=$(mktemp -d)
    trap 'rm -f "$log"; rm -rf "$contents"' EXIT
    dpkg-deb -x "$deb" "$contents"
    app=$contents/usr/lib/quillmere
    for program in quillmere quillmere-connect quillmere-listen \
        Frameworks/NodeMobile.framework/NodeMobile; do
        elf=$app/$program
        file -b "$elf" | grep -q ', stripped' || fail "$program is not stripped"
        dynamic=$(readelf -dW "$elf")
        ! echo "$dynamic" | grep -qE '\((RUNPATH|RPATH)\)' || fail "$program has a run path"
        echo "$dynamic" | grep -qE 'FLAGS.*BIND_NOW|FLAGS_1.*NOW' || fail "$program: no bind-now"
        readelf -lW "$elf" | grep -q GNU_RELRO || fail "$program: no relro"
        symbols=$(readelf -sW --dyn-syms "$elf")
        echo "$symbols" | grep -q __stack_chk_fail || fail "$program: no stack protector"
        echo "$symbols" | grep -q '_chk@' || fail "$program: no fortified functions"
    done
    for program in quillmere quillmere-connect quillmere-listen; do
        file -b "$app/$program" | grep -q 'pie executable' || fail "$program is not PIE"
    done
    [ "$(stat -c %a "$app/Frameworks/NodeMobile.framework/NodeMobile")" = 644 ] ||
        fail "the engine runtime library is executable"

    # Every npm package shipped has its paragraph in the copyright file, under the licence its
    # package.json names.
    copyright=$contents/usr/share/doc/quillmere/copyright
    modules=$contents/usr/share/quillmere/nodejs-project/node_modules
    count=0
    while IFS= read -r manifest; do
        module=${manifest%/package.json}
        relative=${module#"$modules"/}
        licence=$(node -e 'process.stdout.write(String(require(process.argv[1]).license))' \
            "$manifest") || fail "cannot read $manifest"
        paragraph=$(awk -v files="Files: App/Resources/nodejs-project/node_modules/$relative/*" \
            '$0 == files { found = 1 } found && /^$/ { exit } found' "$copyright")
        [ -n "$paragraph" ] || fail "the copyright file has no paragraph for npm package $relative"
        echo "$paragraph" | grep -qF "names the licence \"$licence\"" ||
            fail "the copyright paragraph of $relative does not name its licence $licence"
        echo "$paragraph" | grep -qE '^License: [^ ]' || fail "no License field for $relative"
        [ "$(echo "$paragraph" | grep -c '^ ')" -gt 3 ] || fail "no licence text for $relative"
        count=$((count + 1))
    done < <(find "$modules" -name package.json | grep -E '/node_modules/(@[^/]+/)?[^/@]+/package.json$')
    [ $count -gt 0 ] || fail "no npm package found in the package"
    grep -q "^Files: App/Resources/nodejs-project/node_modules/ws/\*$" "$copyright" &&
        awk '/node_modules\/ws\/\*$/ { found = 1 } found && /^License:/ { print; exit }' \
            "$copyright" | grep -qx 'License: Expat' || fail "ws is not under Expat in the copyright file"
    fonts=$(find "$contents" -regextype egrep -iregex '.*\.(ttf|otf|ttc|woff2?|pfb|pcf)(\.gz)?$')
    [ -z "$fonts" ] || fail "fonts ship that the copyright file does not name: $fonts"
    say "copyright file: $count npm packages, each under its package.json's licence; no fonts"
    # Installed-Size as dpkg-gencontrol counts it: a file or link by its size in KiB rounded
    # up (a link's size is the length of what it names), anything else 1 KiB.
    for package in "$deb" "$ddeb"; do
        counted=$(dpkg-deb -c "$package" | awk '
            $1 ~ /^d/ { kib += 1; next }
            $1 ~ /^l/ { kib += int((length($NF) + 1023) / 1024); next }
            { kib += int(($3 + 1023) / 1024) }
            END { print kib }')
        [ "$(dpkg-deb -f "$package" Installed-Size)" = "$counted" ] ||
            fail "$(basename "$package"): Installed-Size $(dpkg-deb -f "$package" Installed-Size), its files $counted KiB"
    done
    say "installed size $(dpkg-deb -f "$deb" Installed-Size) KiB, debug symbols" \
        "$(dpkg-deb -f "$ddeb" Installed-Size) KiB"

    [ "$(id -u)" -eq 0 ] || skip "installing in a clean root needs root"
    command -v mmdebstrap >/dev/null || skip "no mmdebstrap (run scripts/setup.sh)"
    unshare --mount --pid --fork --propagation private true 2>/dev/null ||
        skip "no private namespaces"
    # The rest runs in a mount namespace of its own: the root's mounts end with it.
    QM_PACKAGE_STAGE=root QM_PACKAGE_DEB=$deb QM_PACKAGE_STARTED=$started \
        exec unshare --mount --propagation private "$0" "$@"
fi

# --- 2. a clean root, as root ---
deb=$QM_PACKAGE_DEB
mkdir -p "$cache/archives/partial"
exec 9>"$cache/lock"
flock 9 # one run at a time uses the cache
rm -rf "$cache"/run.* # what a run that was killed left

# The machine's own apt sources, and the root made from them.
sources=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -s "$f" ] && sources+=("$f")
done
[ ${#sources[@]} -gt 0 ] || fail "this machine has no apt sources"
sources_sum=$(cat "${sources[@]}" | sha256sum | cut -d' ' -f1)
make_root() {
    say "making a clean Debian 12 root with mmdebstrap (${sources[*]})"
    rm -rf "$cache/root" "$cache/root.new" "$cache/root.sources"
    # Its package lists are kept, so that apt in the root resolves without fetching them again.
    mmdebstrap --variant=apt --skip=cleanup/apt/lists --quiet \
        --customize-hook='chroot "$1" useradd --create-home --shell /bin/sh desk' \
        bookworm "$cache/root.new" "${sources[@]}" || fail "mmdebstrap could not make the root"
    mv "$cache/root.new" "$cache/root"
    echo "$sources_sum" >"$cache/root.sources"
}
[ -d "$cache/root" ] && [ "$(cat "$cache/root.sources" 2>/dev/null)" = "$sources_sum" ] || make_root

# Each run installs in an overlay of the made root, which stays as it was.
work=$(mktemp -d "$cache/run.XXXXXX")
xvfb=
cleanup() {
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
    umount -R "$work/root" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
root=$work/root
mount_root() {
    mkdir -p "$work/upper" "$work/scratch" "$root"
    mount -t overlay qm-root -o "lowerdir=$cache/root,upperdir=$work/upper,workdir=$work/scratch" \
        "$root" || fail "cannot mount an overlay of the root"
    mount --bind "$cache/archives" "$root/var/cache/apt/archives"
}
mount_root
mkdir -p "$work/debs"
cp "$deb" "$work/debs/quillmere.deb"
chmod -R a+rX "$work/debs"
in_root() { "$in_root" --bind "$work/debs:/run/debs" "$@"; }
apt_get() {
    in_root "$@" env DEBIAN_FRONTEND=noninteractive apt-get -q -o APT::Sandbox::User=root \
        "${apt_args[@]}"
}

# What apt would install: the packages it resolves, with and without the recommended ones.
apt_args=(install --simulate /run/debs/quillmere.deb)
with=$(apt_get "$root" | grep -c '^Inst ') || fail "apt cannot resolve the package's dependencies"
apt_args+=(--no-install-recommends)
without=$(apt_get "$root" | grep -c '^Inst ')
say "apt resolves $((with - 1)) packages for it, $((without - 1)) without the recommended ones"

# What the cache lacks is fetched (from the archive, with this machine's network); a warm
# cache is used offline, which shows that nothing is downloaded.
apt_args=(install --download-only -y /run/debs/quillmere.deb)
if apt_get "$root" >"$work/fetch.log" 2>&1; then
    say "every package was in the cache: nothing downloaded"
else
    say "fetching what the cache lacks"
    if ! apt_get --net --bind /etc/resolv.conf:/etc/resolv.conf "$root" >"$work/fetch.log" 2>&1; then
        # The lists of an older root may name packages the archive has replaced.
        umount -R "$root" && rm -rf "$work/upper" "$work/scratch"
        make_root
        mount_root
        apt_get --net --bind /etc/resolv.conf:/etc/resolv.conf "$root" >"$work/fetch.log" 2>&1 ||
            { cat "$work/fetch.log" >&2; fail "apt could not fetch the packages"; }
    fi
    grep -E '^(Need to get|Fetched)' "$work/fetch.log" | sed 's/^/debian-package: apt: /'
    # What the archive has since replaced goes from the cache.
    apt_args=(autoclean)
    apt_get "$root" >/dev/null
fi
say "the packages are there after $(seconds) s"

# --- the root's state: every path with its type, mode and owner ---
state() {
    (cd "$root" && LC_ALL=C find . -xdev \( -path ./var/cache/apt/archives -o -path ./proc -o \
        -path ./sys -o -path ./dev -o -path ./run -o -path ./tmp \) -prune -o \
        -printf '%y %m %u:%g %p\n' | LC_ALL=C sort)
}
state >"$work/before"
dpkg_list() { in_root "$root" dpkg-query -W -f '${Package}\n' | LC_ALL=C sort; }
dpkg_list >"$work/packages-before"
touch "$work/installed"

apt_args=(install -y /run/debs/quillmere.deb)
apt_get "$root" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "apt could not install the package"; }
dpkg_list >"$work/packages-after"
pulled=$(LC_ALL=C comm -13 "$work/packages-before" "$work/packages-after" | grep -vx quillmere | wc -l)
say "apt installed the package and $pulled others; installed size" \
    "$(in_root "$root" dpkg-query -W -f '${Installed-Size}' quillmere) KiB"
in_root "$root" dpkg-query -L quillmere | LC_ALL=C sort >"$work/ours"
state >"$work/installed-state"

# --- the installed program, run as the user desk ---
desk=(setpriv --reuid desk --regid desk --init-groups env HOME=/home/desk USER=desk LOGNAME=desk)
version=$(in_root "$root" "${desk[@]}" quillmere --version) || fail "quillmere --version failed"
[ "$version" = "quillmere 1.4" ] || fail "quillmere --version printed '$version'"
say "quillmere --version: $version"

in_root "$root" "${desk[@]}" quillmere --mode demo >"$work/no-display.log" 2>&1
status=$?
message=$(cat "$work/no-display.log")
[ $status -eq 1 ] && [ "$(wc -l <"$work/no-display.log")" -eq 1 ] &&
    echo "$message" | grep -q '^quillmere: no graphical session to open the window in' ||
    fail "with no display: status $status, '$message'"
say "with no display: status 1, $message"

desktop-file-validate "$root/usr/share/applications/quillmere.desktop" || fail "desktop entry"
[ -s "$root/usr/share/icons/hicolor/scalable/apps/quillmere.svg" ] || fail "no SVG icon"
[ -s "$root/usr/share/icons/hicolor/256x256/apps/quillmere.png" ] || fail "no PNG icon"
runtime=/usr/lib/quillmere/Frameworks/NodeMobile.framework/NodeMobile
in_root "$root" ldd "$runtime" | grep -Eq "libnode.so.108 => (/usr)?/lib/x86_64-linux-gnu/" ||
    fail "the engine runtime does not find Debian's libnode: $(in_root "$root" ldd "$runtime")"

# Direct mode: the engine starts on Debian's libnode and its page answers (the root's network
# has only lo, so port 8080 is its own).
in_root "$root" "${desk[@]}" timeout 60 quillmere-connect --mode direct >"$work/connect.log" 2>&1
grep -q '"phase":"connected","url":"http://127.0.0.1:8080/"' "$work/connect.log" ||
    { cat "$work/connect.log" >&2; fail "direct mode did not connect from the installed package"; }
say "direct mode: the engine's page answers on 127.0.0.1:8080"

# An Xvfb display of this test's own; the root sees its socket.
# The root reaches the display through the host's /tmp/.X11-unix, where the X servers of tests
# in other namespaces start their search for a free display at :0 and may take a lower one over
# (a lock whose process they cannot see counts as stale to them): this one looks from :150 up.
start_xvfb() {
    local fd_file number
    fd_file=$(mktemp -p "$work")
    for number in $(seq 150 199); do
        Xvfb ":$number" -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fd_file" 2>/dev/null &
        xvfb=$!
        for _ in $(seq 1 500); do
            [ -s "$fd_file" ] && break
            kill -0 "$xvfb" 2>/dev/null || break
            sleep 0.02
        done
        [ -s "$fd_file" ] && break
        wait "$xvfb" 2>/dev/null || true
    done
    display=:$(head -n1 "$fd_file")
    [ "$display" != : ] || fail "Xvfb did not start"
}
stop_xvfb() {
    kill "$xvfb" && wait "$xvfb" 2>/dev/null
    xvfb=
}
session=
[ -x "$root/usr/bin/dbus-run-session" ] && session="dbus-run-session --"
# The scripts run in the root: the demo until asked to stop (then SIGTERM, as a session ends),
# and the demo where no user namespace can be made.
mkdir -p "$work/bin" && chmod 0755 "$work/bin"
cat >"$work/bin/demo" <<SCRIPT
#!/bin/sh
$session sh -c 'quillmere --mode demo & app=\$!
    read -r _ </run/control/stop; kill -TERM \$app; wait \$app; echo \$? >/run/control/status'
SCRIPT
cat >"$work/bin/demo-without-user-namespaces" <<SCRIPT
#!/bin/sh
echo 0 >/proc/sys/user/max_user_namespaces || exit 90
exec ${desk[*]} DISPLAY=\$1 $session timeout 60 quillmere --mode demo
SCRIPT
chmod 0755 "$work/bin"/*
in_desk_root() { in_root --bind "$work/bin:/run/bin" --bind /tmp/.X11-unix:/tmp/.X11-unix "$@"; }

# The demo: its picture is taken once the page shows (its panels, gold faders and green meters).
start_xvfb
mkdir -m 0777 "$work/control"
mkfifo -m 0666 "$work/control/stop"
in_desk_root --bind "$work/control:/run/control" "$root" "${desk[@]}" DISPLAY="$display" \
    /run/bin/demo >"$work/demo.log" 2>&1 &
demo=$!
mkdir -p "$(dirname "$picture")"
# The processes under process $1: "PID NAME" each.
descendants() {
    ps -e -o pid=,ppid=,comm= | awk -v top="$1" '
        { parent[$1] = $2; name[$1] = $3 }
        END { for (p in parent) for (q = parent[p]; q in parent; q = parent[q])
                  if (q == top) { print p, name[p]; break } }'
}
sandboxed=
shown=
if DISPLAY=$display timeout 60 "$screen_shot" --wait "$picture" >"$work/shot.log" 2>&1; then
    for _ in $(seq 1 120); do
        read -r panel gold meter < <(node "$here/picture-share.js" "$picture" 30,33,38 242,181,74 \
            120,196,128 | tr '\n' ' ')
        if awk -v p="$panel" -v g="$gold" -v m="$meter" 'BEGIN { exit !(p > 0.2 && g > 0.003 && m > 0.0005) }'; then
            shown=1
            # The page runs in WebKit's web process, inside bubblewrap.
            for sandbox in $(descendants "$demo" | awk '$2 == "bwrap" { print $1 }'); do
                descendants "$sandbox" | grep -q ' WebKitWebProces$' && sandboxed=1
            done
            break
        fi
        sleep 0.5
        DISPLAY=$display timeout 20 "$screen_shot" "$picture" >>"$work/shot.log" 2>&1 || break
    done
fi
# (The demo may have ended already, leaving no reader.)
timeout 10 sh -c 'echo stop >"$1"' sh "$work/control/stop"
wait $demo
stop_xvfb
[ -n "$shown" ] || { cat "$work/shot.log" "$work/demo.log" >&2; fail "the demo page did not show: $picture"; }
[ -n "$sandboxed" ] || fail "the demo's web process ran outside bubblewrap"
[ "$(cat "$work/control/status" 2>/dev/null)" = 0 ] ||
    { cat "$work/demo.log" >&2; fail "quillmere --mode demo did not end with status 0 on SIGTERM"; }
say "demo mode under Xvfb, its web process in bubblewrap: $picture (panels $panel, faders $gold," \
    "meters $meter of the screen)"

# Where WebKit's sandbox cannot start: user namespaces turned off inside a user namespace of the
# test's own (ids mapped one to one), so this machine's own setting stays as it is.
no_user_namespaces() {
    local ready child
    ready=$(mktemp -u -p "$work")
    mkfifo "$ready"
    unshare --user -- "$BASH" -c 'read -r _ <"$0"; exec "$@"' "$ready" "$@" &
    child=$!
    while [ "$(readlink /proc/$child/ns/user)" = "$(readlink /proc/self/ns/user)" ]; do
        sleep 0.01
    done
    echo '0 0 4294967295' >/proc/$child/uid_map
    echo '0 0 4294967295' >/proc/$child/gid_map
    echo go >"$ready"
    wait $child
}
start_xvfb
no_user_namespaces "$in_root" --bind "$work/bin:/run/bin" --bind /tmp/.X11-unix:/tmp/.X11-unix \
    "$root" /run/bin/demo-without-user-namespaces "$display" >"$work/sandbox.log" 2>&1
status=$?
stop_xvfb
ours=$(grep '^quillmere: ' "$work/sandbox.log")
[ $status -eq 1 ] && [ "$(echo "$ours" | wc -l)" -eq 1 ] &&
    echo "$ours" | grep -q "^quillmere: WebKit's sandbox cannot start here (bwrap: " &&
    ! grep -q readPIDFromPeer "$work/sandbox.log" ||
    { cat "$work/sandbox.log" >&2; fail "without user namespaces: status $status"; }
say "without user namespaces: status 1, $ours"

# --- purged: the root as it was, apart from what apt pulled in ---
apt_args=(purge -y quillmere)
apt_get "$root" >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "apt could not purge the package"; }
state >"$work/after"
# Nothing of the system gone or changed (type, mode, owner).
gone=$(LC_ALL=C comm -23 "$work/before" "$work/after")
[ -z "$gone" ] || fail "the purge took away or changed what the system had: $gone"
# The purge took away nothing another package owns: what it removed beyond the package's own
# files is dpkg's record of it and what triggers had made for it (caches).
paths() { awk '{ print substr($0, index($0, "./") + 1) }' "$1" | LC_ALL=C sort; }
removed=$(LC_ALL=C comm -23 <(paths "$work/installed-state") <(paths "$work/after") |
    grep -vxFf "$work/ours")
if [ -n "$removed" ]; then
    # shellcheck disable=SC2086 # one argument per path
    owned=$(in_root "$root" dpkg-query -S $removed 2>/dev/null)
    [ -z "$owned" ] || fail "the purge took away what other packages own: $owned"
    say "the purge also took away what dpkg and the triggers had made for the package:" $removed
fi
# Nothing named for us, and no file changed since the install that mentions us, is left
# outside the user's home. apt's and dpkg's own records of what they did are left out.
left=$(paths "$work/after" | grep -i quillmere | grep -v '^/home/desk/')
[ -z "$left" ] || fail "left behind: $left"
mentions=$(cd "$root" && find . -xdev \( -path ./home/desk -o -path ./var/log -o \
    -path ./var/cache/apt -o -path ./var/lib/dpkg -o -path ./var/lib/apt \) -prune -o \
    -type f -cnewer "$work/installed" -print0 | xargs -0 -r grep -l -i quillmere)
[ -z "$mentions" ] || fail "files left mentioning quillmere: $mentions"
say "purged: nothing of the system gone, nothing of ours left outside /home/desk" \
    "($(LC_ALL=C comm -13 "$work/before" "$work/after" | wc -l) paths of the $pulled packages pulled in stay)"
say "passed in $(seconds) s"

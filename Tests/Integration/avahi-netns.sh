#!/usr/bin/env bash
# avahi-netns.sh COMMAND [ARG...]: runs COMMAND beside a D-Bus system bus and an Avahi
# daemon of its own, inside a new network namespace whose only interface is lo, so that no
# mDNS packet can leave the machine. /run is a private tmpfs in there, so nothing of the
# two daemons is left behind. Exits 77 (skipped) when it cannot set that up; otherwise
# with COMMAND's status.
set -u

skip() {
    echo "avahi-netns: skipped: $*" >&2
    exit 77
}

if [ "${QM_AVAHI_NETNS:-}" != inside ]; then
    [ "$(id -u)" -eq 0 ] || skip "needs root"
    for tool in unshare ip mount dbus-daemon dbus-send avahi-daemon; do
        command -v "$tool" >/dev/null || skip "$tool is not installed"
    done
    unshare --net --mount --propagation private true 2>/dev/null ||
        skip "unshare of the network and mount namespaces is not permitted"
    QM_AVAHI_NETNS=inside exec unshare --net --mount --propagation private "$0" "$@"
fi

dbus_pid=""
avahi_pid=""
stop() {
    [ -n "$avahi_pid" ] && kill "$avahi_pid" 2>/dev/null && wait "$avahi_pid" 2>/dev/null
    [ -n "$dbus_pid" ] && kill "$dbus_pid" 2>/dev/null && wait "$dbus_pid" 2>/dev/null
}
trap stop EXIT

ip link set lo up || skip "cannot bring lo up"
ip link set lo multicast on || skip "cannot turn on multicast on lo"
mount -t tmpfs -o mode=0755 qm-run /run || skip "cannot mount a private /run"
mkdir -p /run/dbus /run/avahi-daemon /run/qm-avahi

dbus-daemon --system --nofork --nopidfile 2>/run/qm-avahi/dbus.log &
dbus_pid=$!
for _ in $(seq 100); do
    [ -S /run/dbus/system_bus_socket ] && break
    sleep 0.05
done
[ -S /run/dbus/system_bus_socket ] || skip "the D-Bus system bus did not start"

cat >/run/qm-avahi/avahi-daemon.conf <<'CONF'
[server]
allow-interfaces=lo
use-ipv4=yes
use-ipv6=no
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF
avahi-daemon -f /run/qm-avahi/avahi-daemon.conf --no-drop-root --no-chroot --no-rlimits \
    >/run/qm-avahi/log 2>&1 &
avahi_pid=$!
# Running means the daemon has claimed its host name on lo: state 2 of its server object.
running=""
for _ in $(seq 200); do
    if dbus-send --system --print-reply --dest=org.freedesktop.Avahi / \
        org.freedesktop.Avahi.Server.GetState 2>/dev/null | grep -q "int32 2"; then
        running=1
        break
    fi
    sleep 0.05
done
if [ -z "$running" ]; then
    cat /run/qm-avahi/log >&2
    skip "the Avahi daemon did not come up"
fi

"$@"

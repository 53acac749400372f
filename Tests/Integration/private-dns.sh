#!/usr/bin/env bash
# private-dns.sh COMMAND [ARG...]: runs COMMAND inside a new network namespace whose only
# interface is lo, where /etc/resolv.conf (bind-mounted in a private mount namespace) names
# 127.0.0.1 as the only DNS server, so that the test itself can be that server on port 53.
# QM_PRIVATE_DNS=1 tells COMMAND it runs so. Where this cannot be set up (no root, no
# unshare), COMMAND runs as it is, and the tests that need the private DNS skip.
set -u

if [ "${QM_PRIVATE_DNS:-}" != 1 ]; then
    if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null && command -v ip >/dev/null &&
        unshare --net --mount --propagation private true 2>/dev/null; then
        QM_PRIVATE_DNS=1 exec unshare --net --mount --propagation private "$0" "$@"
    fi
    exec "$@"
fi

ip link set lo up || exit 1
# getaddrinfo with AI_ADDRCONFIG (as GLib asks) gives up at once, without asking the name
# server, while 127.0.0.1 is the only IPv4 address; a second one on lo counts as configured.
ip addr add 127.0.0.2/8 dev lo || exit 1
conf=$(mktemp)
trap 'rm -f "$conf"' EXIT
printf 'nameserver 127.0.0.1\n' >"$conf"
mount --bind "$conf" /etc/resolv.conf || exit 1
"$@"
